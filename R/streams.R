# R's standard output and messages go to the library's two stream ports for
# the life of the kernel: two TCP connections, opened once (again only when
# user code closed them), each starting with the hello that proves it is the
# kernel's own and waiting for the library to acknowledge it.
#
# Order: just before a publication that must follow what was printed (a
# result, a display, a plot page, an error, the reply), a mark from the
# library is written on both connections; the library sends the publication
# only once everything before the mark has gone out. Messages and warnings
# are written on the stdout connection as standard-error records, so they
# keep their place among the printed lines; the stderr connection takes what
# C code and cat(file = stderr()) write.

streams <- new.env(parent = emptyenv())

stream_timeout <- 5

connect_streams <- function(ports) {
  disconnect_streams()
  cons <- list()
  for (which in c("out", "err")) {
    cons[[which]] <- tryCatch(
      socketConnection(host = "127.0.0.1", port = ports[[which]], open = "r+b",
                       blocking = TRUE, timeout = stream_timeout),
      error = function(e) NULL)
  }
  # after connecting: the library keeps these descriptors from child processes
  hello <- native_stream_hello(kernel_state$handle)
  for (which in names(cons)) {
    con <- cons[[which]]
    if (is.null(con)) next
    ack <- tryCatch({
      writeBin(hello, con)
      readBin(con, "raw", 1L)
    }, error = function(e) raw(0))
    if (length(ack) != 1L) {
      close(con)
      cons[which] <- list(NULL)
    }
  }
  streams$out <- cons$out
  streams$err <- cons$err
  streams$ports <- ports
  attach_sinks()
}

disconnect_streams <- function() {
  for (con in list(streams$out, streams$err)) {
    if (!is.null(con)) tryCatch(close(con), error = function(e) NULL)
  }
  streams$out <- NULL
  streams$err <- NULL
}

attach_sinks <- function() {
  while (sink.number() > 0L) sink()
  if (!is.null(streams$out)) sink(streams$out)
  streams$sinks <- sink.number()
  sink_messages()
}

sink_messages <- function() {
  if (!is.null(streams$err)) sink(streams$err, type = "message")
  else sink(type = "message")
}

is_open <- function(con) !is.null(con) && isTRUE(tryCatch(isOpen(con), error = function(e) FALSE))

# Before a cell and after each of its top-level expressions: both connections
# alive and diverted, whatever user code did (closeAllConnections(), sink()
# calls left behind, sink(type = "message")). A lost connection is opened
# again once.
ensure_streams <- function(ports = streams$ports) {
  if (is.null(ports)) return(invisible())
  if (!identical(ports, streams$ports) || !is_open(streams$out) || !is_open(streams$err)) {
    suspendInterrupts(connect_streams(ports))
    return(invisible())
  }
  if (sink.number() < streams$sinks) suspendInterrupts(attach_sinks())
  else if (!messages_ours()) sink_messages()
  invisible()
}

# The end of a cell takes back output from sinks that user code left.
release_user_sinks <- function() {
  if (is.null(streams$sinks)) return(invisible())
  while (sink.number() > streams$sinks) sink()
  ensure_streams()
}

messages_ours <- function() {
  number <- sink.number(type = "message")
  number == 2L || (!is.null(streams$err) && number == as.integer(streams$err))
}

# Is printed output going to the front end? Not while user code diverts it
# (capture.output(), sink()), which must not be disturbed.
streams_on_top <- function() {
  !is.null(streams$out) && identical(sink.number(), streams$sinks)
}

# An ordering point: everything written before it goes out before what is
# published next.
stream_mark <- function() {
  if (is.null(kernel_state$handle) || (is.null(streams$out) && is.null(streams$err))) {
    return(invisible())
  }
  # the library writes the mark on both connections itself, whole
  suspendInterrupts(native_stream_mark(kernel_state$handle))
  invisible()
}

# A connection that failed a write (a signal can cut one short) may hold
# half a mark: it is closed, so that the library stops waiting for its
# marks, and opened again at the next chance.
drop_stream <- function(which) {
  con <- streams[[which]]
  streams[[which]] <- NULL
  if (!is.null(con)) tryCatch(close(con), error = function(e) NULL)
  invisible()
}

# Standard-error text at its place among the printed lines.
write_stderr <- function(text) {
  con <- streams$out
  if (is.null(con) || !messages_ours()) {
    cat(text, file = stderr())
    return(invisible())
  }
  bytes <- charToRaw(enc2utf8(text))
  record <- c(as.raw(0L), charToRaw(paste0("E", length(bytes), "\n")), bytes)
  ok <- tryCatch({
    suspendInterrupts(writeBin(record, con))
    TRUE
  }, error = function(e) FALSE)
  if (!ok) {
    drop_stream("out")
    cat(text, file = stderr())
  }
  invisible()
}

# message() from user code, shown as R shows it.
stream_message_handler <- function(m) {
  if (!messages_ours()) return()
  write_stderr(conditionMessage(m))
  invokeRestart("muffleMessage")
}

kernel_message <- function(...) write_stderr(paste0(..., "\n"))

# Output of a silent request is dropped.
silence_streams <- function() {
  null <- file(nullfile(), "w")
  sink(null)
  sink(null, type = "message")
  streams$silenced <- null
  invisible()
}

unsilence_streams <- function() {
  null <- streams$silenced
  if (is.null(null)) return(invisible())
  streams$silenced <- NULL
  if (sink.number() > 0L) sink()
  sink_messages()
  tryCatch(close(null), error = function(e) NULL)
  invisible()
}
