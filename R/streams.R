# R's standard output and messages go to two connections the library makes
# (its output path): R's sinks point at them for the life of the kernel, so
# what R prints and what it publishes reach the front end in the order R made
# them, without marks or waiting. Descriptors 1 and 2 of the process are
# captured as well, from the first cell on: what compiled code, system(),
# system2() and child processes write there arrives in the running cell
# (output while no cell runs goes to the most recent one). In a forked worker
# (parallel::mclapply) the connections write to those descriptors. Their
# state is `streams`, declared in session.R.

native_output_connections <- function(kernel) .Call(`_CorvaneKernel_output_connections`, kernel)
native_capture_output <- function(kernel) .Call(`_CorvaneKernel_capture_output`, kernel)
native_log_line <- function(text) .Call(`_CorvaneKernel_log_line`, text)

connect_streams <- function(ports) {
  disconnect_streams()
  cons <- tryCatch(native_output_connections(kernel_state$handle), error = function(e) NULL)
  streams$out <- cons$out
  streams$err <- cons$err
  streams$ports <- ports
  if (!isTRUE(streams$captured)) {
    streams$captured <- TRUE
    tryCatch(native_capture_output(kernel_state$handle),
             error = function(e) process_log("output of compiled code is not captured: ",
                                             conditionMessage(e)))
    enable_colours()
  }
  attach_sinks()
}

disconnect_streams <- function() {
  for (con in list(streams$out, streams$err)) {
    if (!is.null(con)) tryCatch(close(con), error = function(e) NULL)
  }
  streams$out <- NULL
  streams$err <- NULL
}

# The front ends render ANSI colours, and a carriage return moves back over
# the line: cli and crayon may use both (unless the user said otherwise).
# A finished cli progress bar stays as its last line: the front ends count
# the colour codes as characters when a carriage return overwrites, so the
# blanks cli writes to clear the bar would leave its tail ("| ETA: 0s").
enable_colours <- function() {
  defaults <- list(cli.num_colors = 256L, crayon.enabled = TRUE, crayon.colors = 256L,
                   cli.dynamic = TRUE, cli.progress_clear = FALSE)
  unset <- defaults[vapply(names(defaults), function(name) is.null(getOption(name)), TRUE)]
  if (length(unset)) options(unset)
  invisible()
}

attach_sinks <- function() {
  while (sink.number() > 0L) sink()
  if (!is.null(streams$out)) sink(streams$out)
  streams$sinks <- sink.number()
  if (messages_ours() || !user_message_sink_open()) sink_messages()
}

sink_messages <- function() {
  if (!is.null(streams$err)) sink(streams$err, type = "message")
  else sink(type = "message")
}

# The whole check, for the first cell and whenever check_streams() sees the
# sinks moved: both connections alive and diverted, whatever user code did
# (closeAllConnections(), sink() calls left behind, sink(type = "message")).
# A lost connection is made again.
ensure_streams <- function(ports = streams$ports) {
  if (is.null(kernel_state$handle)) return(invisible())
  if (!is_open(streams$out) || !is_open(streams$err)) {
    suspendInterrupts(connect_streams(ports))
    return(invisible())
  }
  if (output_sinks() < streams$sinks) suspendInterrupts(attach_sinks())
  else if (!messages_ours() && !user_message_sink_open()) sink_messages()
  invisible()
}

# A sink(con, type = "message") of user code stays where the user put it, as
# in R's console, while its connection is open.
user_message_sink_open <- function() {
  number <- message_sink()
  number %in% getAllConnections() &&
    isTRUE(tryCatch(isOpen(getConnection(number)), error = function(e) FALSE))
}

# The end of a cell takes back output from sinks that user code left.
release_user_sinks <- function() {
  if (is.null(streams$sinks)) return(invisible())
  while (output_sinks() > streams$sinks) sink()
  check_streams()
}

messages_ours <- function() {
  number <- message_sink()
  number == 2L || (!is.null(streams$err) && number == as.integer(streams$err))
}

# Is printed output going to the front end? Not while user code diverts it
# (capture.output(), sink()), which must not be disturbed.
streams_on_top <- function() {
  !is.null(streams$out) && identical(output_sinks(), streams$sinks)
}

# Before a cell and after each of its top-level expressions: the look that
# costs little. While the sinks stand as the kernel left them and both of its
# connections are still R's, the whole check (ensure_streams) is skipped: it
# costs more than a small cell.
check_streams <- function() {
  if (!identical(output_sinks(), streams$sinks) || !messages_ours() ||
      !all(c(as.integer(streams$out), as.integer(streams$err)) %in% getAllConnections())) {
    ensure_streams()
  }
  invisible()
}

# sink.number() as R keeps it. R's own spends nearly all its time matching
# its argument, and the kernel asks several times in every cell.
output_sinks <- function() .Call(`_CorvaneKernel_sink_number`, TRUE)
message_sink <- function() .Call(`_CorvaneKernel_sink_number`, FALSE)

# Standard-error text, where R's own messages go.
write_stderr <- function(text) {
  cat(text, file = stderr())
  invisible()
}

# The kernel's own notes to the user (warnings as the console words them, a
# plot that failed to render, quit()'s hint): one line on the running cell's
# standard error, in the notebook. Lines for whoever runs the kernel go to
# process_log() instead.
notebook_note <- function(...) write_stderr(paste0(..., "\n"))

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
