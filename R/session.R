# What the kernel knows between requests and while it serves one. Every
# field of kernel_state is declared here, with what it holds and who writes
# it; new_kernel_state() gives each its value before the kernel starts, and
# the setters below are the writes that more than one part makes.
#
# Three environments stay apart, each with a life of its own:
# - `streams` (streams.R): the output path's connections, ports and sink
#   depth. They are made again whenever user code loses them, at any point
#   of a cell, and only the output path reads them (and process_log(), to
#   tell its own stderr from the user's).
# - `plot_state` (plots.R): the recording device of the running cell and its
#   pages, reset by reset_plot_state() at the end of every cell; what repr
#   set on loading (repr_defaults, repr_before, repr_hook) lives beside it
#   because plot sizes are read from there.
# - `limit_state` (limits.R): the deadlines of the time limits the running
#   cell set, which end with it, and the bookkeeping of options(expressions)
#   around each top-level expression. Only limits.R and evaluate_expression()
#   use it, the latter right where the user's code returns, where a low limit
#   of the user's leaves room for R's internal calls alone.

kernel_state <- new.env(parent = emptyenv())
streams <- new.env(parent = emptyenv())
plot_state <- new.env(parent = emptyenv())
limit_state <- new.env(parent = emptyenv())

new_kernel_state <- function(state = kernel_state) {
  # -- the kernel (start_kernel)
  # the library's kernel handle; NULL while no kernel runs in this process
  # (the package loaded in a plain session or a test)
  state$handle <- NULL
  # list(ctl, shl): the control and shell sockets the loop polls
  state$sockets <- NULL
  # how much the log says (log.R): 1 "warning", 2 "info", 3 "debug"; NULL
  # before the kernel starts
  state$log_level <- NULL

  # -- the loop (kernel.R)
  # TRUE once a shutdown request is answered: the loop ends
  state$shutdown <- FALSE
  # TRUE while a request is served: quit() then asks the front end to leave
  state$serving <- FALSE
  # TRUE once a first request is answered: start-up is over, idle work may
  # begin
  state$answered <- FALSE
  # list(request, channel, arrived) of the request being served, whose
  # failure run_loop's handlers answer; NULL between requests
  state$in_flight <- NULL
  # the same with its failure reply ($reply), once something escaped it: the
  # next turn answers it
  state$escaped <- NULL
  # TRUE while the cells waiting behind a failed one are answered: a request
  # served meanwhile has handlers of its own
  state$aborting <- FALSE
  # per front-end session (the header's session): the least (arrival - date)
  # seen, to read a request's date on the kernel's clock (execute.R)
  state$clock_offsets <- list()
  # whether the cells waiting behind a failed one are answered "aborted"
  # (note_failed_cell)
  state$abort_queued <- FALSE
  # when that cell failed, in seconds since 1970; NULL before any failure
  state$failed_at <- NULL
  # a cell sent before this time (a failure's, as failed_at) that arrives
  # only after the waiting cells were aborted was queued behind the failure
  # too, and is aborted as they were; the first cell sent later clears it
  state$abort_sent_before <- NULL
  # requests that arrived while a cell served its widgets' messages
  # (poll_widgets), in order; served before the loop waits again
  state$deferred <- list()

  # -- the running cell (execute.R)
  # the count of the last cell that was stored in the history
  state$execution_count <- 0L
  # the count the running cell's execute_result carries
  state$result_count <- NULL
  # a silent request: nothing is published, output is dropped
  state$silent <- FALSE
  # the request allows input on the stdin channel (input.R, debugger.R)
  state$allow_stdin <- FALSE
  # the payloads of the running cell's reply, in queued order
  # (queue_payload: help pages, quit()'s ask_exit)
  state$payloads <- list()
  # TRUE while a cell's code runs: R's console reads (the browser) go to the
  # front end (debugger.R)
  state$evaluating_cell <- FALSE
  # whether this cell was told once that its front end sends no input
  state$input_refusal_noted <- FALSE

  # -- the session
  # the input history store (history.R), opened on first use
  state$history <- NULL
  # the idle loading of repr's packages (display.R): NULL before it begins,
  # the steps left, or FALSE once done or not needed
  state$warm_up <- NULL
  # the last serial number in a display id made here (display_api.R)
  state$display_serial <- 0L
  # comm target name -> the R handler run when the front end opens a comm
  # on it (comm.R)
  state$comm_targets <- list()
  # comm id -> the open R comm object; an environment, as comms are added
  # and removed one by one
  state$comms <- new.env(parent = emptyenv())

  # -- R's own functions the kernel stands in for, kept to call them and so
  # that installing again does not take the kernel's for R's
  # base::quit (quit.R)
  state$base_quit <- NULL
  # setTimeLimit and setSessionTimeLimit (limits.R)
  state$base_set_time_limit <- NULL
  state$base_set_session_time_limit <- NULL
  # list(readLines, scan) (input.R)
  state$input_originals <- NULL
  invisible(state)
}

# A kernel started on its handle and socket handles: a session begins.
begin_session <- function(handle, sockets) {
  kernel_state$handle <- handle
  kernel_state$sockets <- sockets
  kernel_state$shutdown <- FALSE
  kernel_state$execution_count <- 0L
  kernel_state$serving <- FALSE
  kernel_state$answered <- FALSE
  invisible()
}

# A cell failed (an error, or an interrupt of its request): the cells
# already waiting behind it are to be aborted, unless the request said
# otherwise. Only those already waiting: a front end that sends its next
# request after seeing the failure wants it run.
note_failed_cell <- function(stop_on_error) {
  kernel_state$failed_at <- unclass(Sys.time())
  kernel_state$abort_queued <- stop_on_error && "shell" %in% wait_for_input(0L)
  # On a busy machine a cell sent before the failure can still be on its way.
  kernel_state$abort_sent_before <- if (stop_on_error) kernel_state$failed_at
  invisible()
}

new_kernel_state()
reset_plot_state()
