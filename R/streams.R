# R's standard output and messages go to the library's two stream ports while
# a request runs. The library acknowledges each connection with one byte once
# its stream thread has registered it; only then may output be written, or the
# first bytes could be forwarded before the thread knows the peer.
#
# The library forwards everything written on a connection before it publishes
# what follows once that connection is closed. So output is closed before the
# reply is posted, and also around each result and plot page published in the
# middle of a cell (then reopened), which keeps a cell's outputs in the order
# they were made.

stream_ack_timeout <- 5

connect_port <- function(port) {
  socketConnection(host = "127.0.0.1", port = port, open = "r+b",
                   blocking = TRUE, timeout = stream_ack_timeout)
}

open_stream <- function(port, con = connect_port(port)) {
  # R's socket reads give way to an interrupt even inside suspendInterrupts();
  # a connection left open would hold up every later reply.
  acknowledged <- FALSE
  on.exit(if (!acknowledged) close(con))
  ack <- tryCatch(readBin(con, "raw", 1L), error = function(e) raw(0))
  if (length(ack) != 1L) {
    stop("the kernel's output stream on port ", port, " did not acknowledge")
  }
  acknowledged <- TRUE
  con
}

# Diverts output to the two ports of `request` and returns what
# close_streams() needs to undo it. If the ports cannot be reached the output
# stays on the process's own streams rather than failing the request.
# Connecting is the one step of a request that R cannot shield from an
# interrupt: R's socket code leaks the descriptor of a connection interrupted
# while it opens, and the library then waits for that connection before every
# reply. So the connections for the next request are opened while the kernel
# is idle, and a cell starts on them.
# After a few sets in a row went unused (requests other than executions),
# none is opened until the next execution, so that a long run of other
# requests costs no connections.
spare_unused_limit <- 8L

open_spare_streams <- function() {
  ports <- kernel_state$stream_ports
  unused <- kernel_state$spares_unused
  if (is.null(ports) || !is.null(kernel_state$spare) ||
      (!is.null(unused) && unused >= spare_unused_limit)) return(invisible())
  spare <- list(out = NULL, err = NULL, ports = ports)
  kernel_state$spare <- spare
  # Both connections first, then both acknowledgements: the two stream
  # threads register theirs at the same time.
  spare$out <- tryCatch(connect_port(ports$out), error = function(e) NULL)
  kernel_state$spare <- spare
  spare$err <- tryCatch(connect_port(ports$err), error = function(e) NULL)
  kernel_state$spare <- spare
  # An interrupt while waiting leaves connections that were never
  # acknowledged (open_stream closes the one it waited on): none is kept.
  tryCatch({
    for (which in c("out", "err")) {
      con <- spare[[which]]
      if (is.null(con)) next
      spare[which] <- list(NULL)
      kernel_state$spare <- spare
      spare[which] <- list(tryCatch(open_stream(ports[[which]], con), error = function(e) NULL))
      kernel_state$spare <- spare
    }
  }, interrupt = function(e) release_spare_streams())
  invisible()
}

# Before any reply: the library waits for every connection to be closed.
release_spare_streams <- function() {
  spare <- kernel_state$spare
  kernel_state$spare <- NULL
  if (!is.null(spare) && (!is.null(spare$out) || !is.null(spare$err))) {
    kernel_state$spares_unused <- if (is.null(kernel_state$spares_unused)) 1L
                                  else kernel_state$spares_unused + 1L
  }
  for (con in list(spare$out, spare$err)) {
    if (!is.null(con)) tryCatch(close(con), error = function(e) NULL)
  }
  invisible()
}

take_spare_stream <- function(which, port) {
  kernel_state$spares_unused <- 0L
  spare <- kernel_state$spare
  con <- spare[[which]]
  if (is.null(con) || !identical(spare$ports[[which]], port)) return(NULL)
  spare[which] <- list(NULL)
  kernel_state$spare <- spare
  con
}

connect_stream <- function(which, port) {
  con <- take_spare_stream(which, port)
  if (!is.null(con)) return(con)
  tryCatch(open_stream(port), error = function(e) NULL)
}

# The state is kept in kernel_state$streams as it grows, so that an
# interrupt halfway leaves close_streams() all it must close.
open_streams <- function(request) {
  state <- list(out = NULL, err = NULL, sinks = sink.number(), request = request)
  kernel_state$streams <- state
  out <- connect_stream("out", request$stream_out_port)
  if (!is.null(out)) {
    state$out <- out
    kernel_state$streams <- state
    sink(out)
  }
  err <- connect_stream("err", request$stream_err_port)
  if (!is.null(err)) {
    state$err <- err
    kernel_state$streams <- state
    sink(err, type = "message")
  }
  state
}

# Output of a silent request is dropped.
silence_streams <- function() {
  state <- list(out = file(nullfile(), "w"), err = file(nullfile(), "w"),
                sinks = sink.number(), silent = TRUE)
  sink(state$out)
  sink(state$err, type = "message")
  state
}

# Every byte must be written and both connections closed before the reply is
# posted: the library publishes idle only after what arrived on a closed
# connection has gone out.
close_streams <- function(state) {
  if (is.null(state)) return(invisible(NULL))
  quietly <- function(expr) tryCatch(expr, error = function(e) NULL, warning = function(w) NULL)
  # user code may have left sinks of its own on the stack, or closed ours
  # (closeAllConnections()); neither may fail the request
  while (sink.number() > state$sinks) quietly(sink())
  if (!is.null(state$err)) {
    quietly(sink(type = "message"))
    quietly(flush(state$err))
    quietly(close(state$err))
  }
  if (!is.null(state$out)) {
    quietly(flush(state$out))
    quietly(close(state$out))
  }
  invisible(NULL)
}

# Are our diversions the ones in force? Not while user code has sinks of its
# own on top (capture.output(), sink()), which must not be disturbed.
streams_on_top <- function(state) {
  if (is.null(state) || isTRUE(state$silent)) return(FALSE)
  ours <- state$sinks + if (is.null(state$out)) 0L else 1L
  if (sink.number() != ours) return(FALSE)
  if (!is.null(state$err) &&
      sink.number(type = "message") != as.integer(unclass(state$err)[[1]])) {
    return(FALSE)
  }
  TRUE
}

# Takes back output from sinks that user code left in place.
restore_streams <- function(state) {
  if (is.null(state)) return(invisible())
  ours <- state$sinks + if (is.null(state$out)) 0L else 1L
  while (sink.number() > ours) sink()
  # user code may also have removed ours
  if (!is.null(state$out) && sink.number() < ours) sink(state$out)
  if (!is.null(state$err)) sink(state$err, type = "message")
  invisible()
}

# Runs `publish` with the cell's output connections closed, so that the
# library sends what was written before it first; reopens them afterwards.
# Returns FALSE, without publishing, when the connections cannot be paused.
# With `reopen = FALSE` they stay closed until resume_streams(): the result of
# a cell's last expression is mostly the last thing it shows, and reopening
# would cost two connections for nothing.
publish_in_order <- function(publish, reopen = TRUE) {
  if (!is.null(kernel_state$paused)) {
    publish()
    return(TRUE)
  }
  state <- kernel_state$streams
  if (!streams_on_top(state)) return(FALSE)
  suspendInterrupts({
    close_streams(state)
    kernel_state$streams <- NULL
  })
  if (reopen) {
    on.exit(suspendInterrupts(kernel_state$streams <- open_streams(state$request)))
  } else {
    kernel_state$paused <- state
  }
  publish()
  TRUE
}

# Reopens the connections that publish_in_order() left closed, before
# anything that may write.
resume_streams <- function() {
  state <- kernel_state$paused
  if (is.null(state)) return(invisible())
  kernel_state$paused <- NULL
  suspendInterrupts(kernel_state$streams <- open_streams(state$request))
  invisible()
}
