# R's standard output and messages go to the library's two stream ports while
# a request runs. The library acknowledges each connection with one byte once
# its stream thread has registered it; only then may output be written, or the
# first bytes could be forwarded before the thread knows the peer.

stream_ack_timeout <- 5

open_stream <- function(port) {
  con <- socketConnection(host = "127.0.0.1", port = port, open = "r+b",
                          blocking = TRUE, timeout = stream_ack_timeout)
  ack <- tryCatch(readBin(con, "raw", 1L), error = function(e) raw(0))
  if (length(ack) != 1L) {
    close(con)
    stop("the kernel's output stream on port ", port, " did not acknowledge")
  }
  con
}

# Diverts output to the two ports of `request` and returns what
# close_streams() needs to undo it. If the ports cannot be reached the output
# stays on the process's own streams rather than failing the request.
open_streams <- function(request) {
  state <- list(out = NULL, err = NULL, sinks = sink.number())
  state$out <- tryCatch(open_stream(request$stream_out_port), error = function(e) NULL)
  state$err <- tryCatch(open_stream(request$stream_err_port), error = function(e) NULL)
  if (!is.null(state$out)) sink(state$out)
  if (!is.null(state$err)) sink(state$err, type = "message")
  state
}

# Every byte must be written and both connections closed before the reply is
# posted: the library publishes idle only after what arrived on a closed
# connection has gone out.
close_streams <- function(state) {
  # user code may have left sinks of its own on the stack
  while (sink.number() > state$sinks) sink()
  if (!is.null(state$err)) {
    sink(type = "message")
    flush(state$err)
    close(state$err)
  }
  if (!is.null(state$out)) {
    flush(state$out)
    close(state$out)
  }
  invisible(NULL)
}
