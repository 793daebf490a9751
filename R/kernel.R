# The kernel's main loop: boot the library, wait on the control and shell
# sockets, serve one request at a time (control first) and answer every
# request, whatever happens while it is served.

#' Run the kernel
#'
#' Starts a Jupyter kernel on the connection file that a front end wrote and
#' serves its requests until a shutdown request arrives. This is what the
#' installed kernel spec runs; it is not meant to be called in an interactive
#' session.
#'
#' @param connection_file Path of the connection file. By default the first
#'   argument after `--args` on the command line.
#' @return Does not return; R exits after the shutdown request is answered.
#' @export
main <- function(connection_file = commandArgs(trailingOnly = TRUE)[1]) {
  if (is.na(connection_file) || !nzchar(connection_file)) {
    stop("usage: main(connection_file)", call. = FALSE)
  }
  # The kernel's own code runs with interrupts held back: R ends a session
  # that is not interactive on an interrupt that no handler takes, and a
  # front end may send one at any moment. They reach user code only
  # (handle_request).
  suspendInterrupts({
    start_kernel(connection_file)
    run_loop()
    quit(save = "no", status = 0)
  })
}

start_kernel <- function(connection_file) {
  ensure_utf8()
  kernel_state$log_level <- read_log_level()
  handle <- native_init_kernel(connection_file)
  log_info("CorvaneKernel ", as.character(utils::packageVersion("CorvaneKernel")), " on ",
           R.version.string, ", process ", Sys.getpid(), ", library ",
           dirname(find.package("CorvaneKernel")), ", connection file ", connection_file)
  # the library serves the control channel while R computes: interrupts,
  # shutdowns and usage requests are answered at once
  native_kernel_owns_process(handle)
  # the library never reads the socket handles back; keep them for the poll
  begin_session(handle, native_boot_kernel(handle))
  # the library opens the database on a thread of its own
  reset_history(open_history())
  setup_session()
  invisible(kernel_state$handle)
}

# Output and code are UTF-8 on the wire; a C locale would print non-ASCII text
# as <U+..> escapes.
ensure_utf8 <- function() {
  if (!isTRUE(l10n_info()[["UTF-8"]])) {
    suppressWarnings(Sys.setlocale("LC_CTYPE", "C.UTF-8"))
  }
}

setup_session <- function() {
  options(keep.source = TRUE, warn = 0, jupyter.rich_display = TRUE,
          jupyter.base_display_func = publish_display,
          width = getOption("corvane.width", 80L))
  install_plot_hooks()
  install_input_functions()
  setup_display()
  install_quit_handler()
  install_limit_tracking()
  install_debugger()
  install_comms()
  attach_user_functions()
}

# Blocks until control or shell has input, or `timeout` ms have passed (-1:
# no limit), and returns the channels ready, control first.
# A signal cuts the poll short (EINTR) even while interrupts are held back;
# the wait then goes on for the time left, since "nothing is waiting" would
# be false: the abort of queued cells would stop halfway.
wait_for_input <- function(timeout = -1L) {
  sockets <- kernel_state$sockets
  eintr <- 4L
  timeout <- as.integer(timeout)
  deadline <- if (timeout > 0L) proc.time()[["elapsed"]] + timeout / 1000
  repeat {
    ready <- tryCatch({
      polled <- pbdZMQ::zmq.poll(list(sockets$ctl, sockets$shl), c(poll_in, poll_in),
                                 timeout = timeout, MC = poll_control)
      if (polled[[1]] == -1L && identical(as.integer(polled[[2]]), eintr)) NULL
      else c(control = bitwAnd(pbdZMQ::zmq.poll.get.revents(1L), poll_in) != 0L,
             shell = bitwAnd(pbdZMQ::zmq.poll.get.revents(2L), poll_in) != 0L)
    }, interrupt = function(e) NULL)
    if (!is.null(ready)) return(names(ready)[ready])
    if (timeout > 0L) {
      timeout <- as.integer(max(0, ceiling((deadline - proc.time()[["elapsed"]]) * 1000)))
    }
  }
}

poll_in <- 1L               # ZMQ_POLLIN
poll_control <- list(warning.at.error = FALSE, stop.at.error = FALSE, check.eintr = TRUE)

# Serves requests until a shutdown request or the front end's death. It runs
# with interrupts held back (main), yet R's socket waits still give way to
# one, and a cell's code allows them. The handlers and the abort restart are
# set up once for a run of turns, not for every turn and every request, as
# they cost more than a small request's own work: what escapes a request (an
# error, an interrupt, a jump to the top level, which would end R) ends the
# run here, and the request is answered with a failure at the start of the
# next run (request_escaped); anything else that escapes is survived.
run_loop <- function() {
  suspendInterrupts(repeat {
    done <- withRestarts(
      tryCatch({
        repeat if (loop_turn()) break
        TRUE
      },
      interrupt = function(e) request_escaped(e),
      error = function(e) request_escaped(e)),
      abort = function() request_escaped(simpleError("the request was abandoned")))
    if (isTRUE(done)) break
  })
  close_history()
}

# A condition that reached run_loop: the request it escaped, if any, is
# answered on the next turn, with the failure handle_request would have made
# of it. Returns FALSE: the loop goes on.
request_escaped <- function(condition) {
  flight <- kernel_state$in_flight
  kernel_state$in_flight <- NULL
  if (is.null(flight)) {
    if (inherits(condition, "error")) {
      process_log("the main loop went on after: ", conditionMessage(condition))
    }
    return(FALSE)
  }
  flight$reply <- request_failure(flight$request, condition)
  kernel_state$escaped <- flight
  FALSE
}

# One request, then poll again, so that control stays ahead of a busy shell.
# Returns TRUE when the kernel is to end.
loop_turn <- function() {
  if (!is.null(kernel_state$escaped)) {
    answer_escaped()
    return(FALSE)
  }
  if (isTRUE(kernel_state$shutdown)) return(TRUE)
  # requests that came while a cell served its widgets go first
  if (length(kernel_state$deferred)) {
    serve_deferred()
    return(FALSE)
  }
  ready <- warm_up_display()
  if (!length(ready)) ready <- wait_for_input(timeout = parent_check_ms)
  if (length(ready)) {
    serve(ready[[1]])
    return(FALSE)
  }
  !parent_alive()
}

# An interrupt that came while the kernel was idle or finishing a request
# stays pending, since interrupts are held back there, and would stop
# whatever user code runs next. It was meant for no request, or for the one
# just answered, so it is taken just before the next request is read.
# Sys.sleep() looks for it; a time limit still in force is dropped alike.
drop_pending_interrupt <- function() {
  tryCatch(allowInterrupts(Sys.sleep(0)),
           interrupt = function(e) NULL, error = function(e) NULL)
}

# A front end that dies without a shutdown request would otherwise leave the
# kernel running for ever. The library decides: only a launcher that started
# this process on this host counts (one on another host may forward a
# JPY_PARENT_PID that means nothing here).
parent_check_ms <- 5000L

parent_alive <- function() !isTRUE(native_launcher_gone())

# Receives one request on `channel`, dispatches it and posts the reply.
serve <- function(channel) {
  drop_pending_interrupt()
  request <- tryCatch(native_sock_recv(kernel_state$handle, channel),
                      error = function(e) {
                        process_log("dropped a message on ", channel, " that cannot be answered: ",
                                    conditionMessage(e))
                        NULL
                      },
                      interrupt = function(e) NULL)
  arrived <- unclass(Sys.time())
  if (!is.null(request)) log_debug(channel, " <- ", request_label(request))
  # a cell that the abort of queued cells received (and noted) but must run
  # comes next
  while (!is.null(request)) {
    request <- serve_request(request, channel, arrived)
    arrived <- NULL
  }
  invisible()
}

# Dispatches a received request and posts its reply; returns a request to
# serve next, or NULL. The sender's clock is noted from the request's date and
# `arrived` once the reply is out, where it costs the front end nothing: it
# matters only to cells after a failure, and to this one only while an abort
# is still in force.
serve_request <- function(request, channel, arrived = NULL) {
  if (!is.null(arrived) && !is.null(kernel_state$abort_sent_before)) {
    note_sender_clock(request$header, now = arrived)
    arrived <- NULL
  }
  if (sent_before_failure(request)) {
    post_reply(list(msg_type = "execute_reply", content = list(status = "aborted")), channel)
    return(NULL)
  }
  kernel_state$serving <- TRUE
  if (is.null(kernel_state$in_flight) && !isTRUE(kernel_state$aborting)) {
    # what escapes it is answered by run_loop's handlers
    kernel_state$in_flight <- list(request = request, channel = channel, arrived = arrived)
    kernel_state$abort_queued <- FALSE
    reply <- dispatch(request, channel)
    kernel_state$in_flight <- NULL
  } else {
    # served while another request is being finished (the abort of queued
    # cells): a failure must not end that too
    reply <- handle_request(request, channel)
  }
  finish_request(request, channel, reply, arrived)
}

# The request that escaped to run_loop, answered with its failure.
answer_escaped <- function() {
  flight <- kernel_state$escaped
  kernel_state$escaped <- NULL
  next_request <- finish_request(flight$request, flight$channel, flight$reply, flight$arrived)
  while (!is.null(next_request)) next_request <- serve_request(next_request, flight$channel)
  invisible()
}

# Posts the reply of a served request; after a failed cell, answers the cells
# that were waiting, and returns the first one sent later, which is to run.
finish_request <- function(request, channel, reply, arrived = NULL) {
  kernel_state$serving <- FALSE
  clear_time_limits()
  post_reply(reply, channel)
  kernel_state$answered <- TRUE
  if (!is.null(arrived)) note_sender_clock(request$header, now = arrived)
  if (identical(request$message_type, "execute_request") &&
      identical(reply$content$status, "error") && isTRUE(kernel_state$abort_queued)) {
    kernel_state$aborting <- TRUE
    on.exit(kernel_state$aborting <- FALSE)
    next_request <- abort_queued_executes()
    if (!is.null(next_request)) drop_pending_interrupt()
    return(next_request)
  }
  NULL
}

# A request served on its own, its failures caught here.
handle_request <- function(request, channel) {
  kernel_state$abort_queued <- FALSE
  tryCatch(
    # stop() with a condition that is not an error jumps to the top level,
    # past every handler but this restart
    withRestarts(dispatch(request, channel),
                 abort = function() stop("the request was abandoned")),
    error = function(e) request_failure(request, e),
    interrupt = function(e) request_failure(request, e))
}

# The reply to a request that `condition` (an error or an interrupt) ended.
# Interrupts are for user code: an execution allows them around the cell's
# code only (execute_request), so that one landing before the code starts
# still shows the cell's input and its error.
request_failure <- function(request, condition) {
  type <- request$message_type
  if (!inherits(condition, "interrupt")) return(failure_reply(type, condition))
  # as for a cell that stopped on its own interrupt: what is queued behind
  # it now is not to run
  if (identical(type, "execute_request")) {
    content <- request$content
    note_failed_cell(!(is.list(content) && isFALSE(content$stop_on_error)))
  }
  failure_reply(type, simpleError("interrupted by the user"), ename = "interrupt")
}

# An interrupt must not cut posting short: an unanswered request would leave
# the front end waiting for ever. One that arrives meanwhile is dropped.
post_reply <- function(reply, channel) {
  tryCatch(suspendInterrupts({
      native_post_handle(kernel_state$handle, reply, channel)
      log_debug(channel, " -> ", reply$msg_type, " ", reply$content$status)
    }),
           error = function(e) process_log("could not send the reply: ", conditionMessage(e)),
           interrupt = function(e) NULL)
  invisible()
}

reply_type <- function(type) {
  if (!is.character(type) || length(type) != 1L || is.na(type)) return("error_reply")
  paste0(sub("_request$", "", type), "_reply")
}

failure_reply <- function(type, e, ename = class(e)[[1]]) {
  content <- error_content(ename, conditionMessage(e))
  # front ends show an execution's count whatever became of it
  if (identical(type, "execute_request")) content$execution_count <- kernel_state$execution_count
  list(msg_type = reply_type(type), content = content)
}

dispatch <- function(request, channel) {
  type <- request$message_type
  # what the library could not decode is answered with the reason, and
  # logged: the sender must not wait for ever
  if (!is.null(request$decode_error)) {
    process_log(request$decode_error)
    return(failure_reply(type, simpleError(request$decode_error), ename = "DecodeError"))
  }
  if (!is.character(type) || length(type) != 1L) stop("the request has no message type")
  content <- request$content
  if (!is.list(content)) content <- list()
  switch(type,
    kernel_info_request = kernel_info_reply(),
    execute_request = execute_request(request, content),
    complete_request = complete_reply(content),
    inspect_request = inspect_reply(content),
    is_complete_request = is_complete_reply(content),
    history_request = history_reply(content),
    comm_info_request = comm_info_reply(content),
    comm_open = comm_open(content),
    comm_msg = comm_forward("msg"),
    comm_close = comm_forward("close"),
    shutdown_request = shutdown_reply(content),
    interrupt_request = list(msg_type = "interrupt_reply", content = list(status = "ok")),
    debug_request = debug_reply(content),
    stop("unsupported request type: ", type)
  )
}

kernel_info_reply <- function() {
  r_version <- paste(R.version$major, R.version$minor, sep = ".")
  list(msg_type = "kernel_info_reply", content = list(
    status = "ok",
    # What the kernel implements: the control channel and its requests
    # (5.3), the optional features listed below and subshell requests logged
    # and left unanswered, as a kernel without subshells must (5.5). Message
    # headers keep the version the library writes.
    protocol_version = "5.5",
    # only the optional features the kernel really serves; "kernel subshells"
    # is not one of them
    supported_features = list("debugger", "iopub_welcome"),
    implementation = "corvane",
    implementation_version = as.character(utils::packageVersion("CorvaneKernel")),
    language_info = list(
      name = "R",
      version = r_version,
      mimetype = "text/x-r-source",
      file_extension = ".r",
      pygments_lexer = "r",
      codemirror_mode = "r"
    ),
    debugger = TRUE,
    banner = paste0(R.version.string, " -- CorvaneKernel ",
                    utils::packageVersion("CorvaneKernel")),
    help_links = list(
      list(text = "R documentation", url = "https://www.r-project.org/help.html"),
      list(text = "R manuals", url = "https://cran.r-project.org/manuals.html")
    )
  ))
}

shutdown_reply <- function(content) {
  kernel_state$shutdown <- TRUE
  list(msg_type = "shutdown_reply",
       content = list(status = "ok", restart = isTRUE(content$restart)))
}

comm_info_reply <- function(content) {
  target <- request_text(content$target_name)
  info <- native_filter_comms(target)
  comms <- info$comms
  if (is.null(comms) || length(comms) == 0L) comms <- json_object()
  list(msg_type = "comm_info_reply", content = list(status = "ok", comms = comms))
}

# A comm for a target nobody registered is closed at once, so that the front
# end does not keep a comm that nothing will answer.
comm_open <- function(content) {
  reply <- comm_forward("open")
  id <- content$comm_id
  if (is.character(id) && length(id) == 1L && !is.na(id)) {
    open <- names(native_filter_comms("")$comms)
    if (!id %in% open) {
      native_publish(kernel_state$handle, "comm_close",
                     list(comm_id = id, data = json_object()))
    }
  }
  reply
}

# The library sends no reply for comm messages; the list only satisfies
# post_handle's signature.
comm_forward <- function(action) {
  native_comm_request(action)
  list(msg_type = paste0("comm_", action), content = list())
}

# The kernel's own console lines go to the stderr the launcher gave the
# process (the front end's log), kept aside by the library once descriptors
# 1 and 2 are captured: never into a notebook, never into a file. Messages
# that something else diverts (capture.output(), a test) still see them.
# Notes meant for the user in the cell go through notebook_note().
process_log <- function(...) {
  text <- paste0("[corvane] ", ..., "\n")
  number <- sink.number(type = "message")
  if (number != 2L && !(is_open(streams$err) && number == as.integer(streams$err))) {
    cat(text, file = stderr())
    return(invisible())
  }
  tryCatch(native_log_line(text), error = function(e) cat(text, file = stderr()))
  invisible()
}
