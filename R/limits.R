# User time limits (setTimeLimit(), setSessionTimeLimit()) are for the
# user's code. R applies them wherever it next looks for an interrupt; left in
# place they would fail the kernel's own work after the cell, or fire in its
# loop, where R ends the process. So the limits a cell set end with the cell.
#
# R cannot tell what limit is set, and looks at its limits only now and then
# (not at all while Sys.sleep() waits), so a limit can pass unnoticed during
# a cell's last step. The kernel therefore stands in for both functions: each
# still sets R's limit, and the deadline is noted here, so that the end of the
# cell can tell whether it passed.

limit_state <- new.env(parent = emptyenv())

# R counts CPU time as the process's user and system time.
limit_clock <- function() {
  now <- proc.time()
  c(cpu = now[["user.self"]] + now[["sys.self"]], elapsed = now[["elapsed"]])
}

note_limit <- function(kind, cpu, elapsed) {
  now <- limit_clock()
  deadline <- function(seconds, clock) {
    seconds <- suppressWarnings(as.double(seconds)[1])
    if (is.na(seconds) || !is.finite(seconds) || seconds <= 0) Inf else clock + seconds
  }
  limit_state[[kind]] <- c(cpu = deadline(cpu, now[["cpu"]]),
                           elapsed = deadline(elapsed, now[["elapsed"]]))
}

# Same formals as the base functions, so that every call R accepts is accepted.
set_time_limit <- function(cpu = Inf, elapsed = Inf, transient = FALSE) {
  kernel_state$base_set_time_limit(cpu = cpu, elapsed = elapsed, transient = transient)
  note_limit("cell", cpu, elapsed)
  invisible()
}

set_session_time_limit <- function(cpu = Inf, elapsed = Inf) {
  kernel_state$base_set_session_time_limit(cpu = cpu, elapsed = elapsed)
  note_limit("session", cpu, elapsed)
  invisible()
}

install_limit_tracking <- function() {
  if (is.null(kernel_state$base_set_time_limit)) {
    kernel_state$base_set_time_limit <- get("setTimeLimit", baseenv())
    kernel_state$base_set_session_time_limit <- get("setSessionTimeLimit", baseenv())
  }
  replace_in_base("setTimeLimit", set_time_limit)
  replace_in_base("setSessionTimeLimit", set_session_time_limit)
}

# R's own message for the first noted limit that has passed, or NULL.
passed_limit <- function() {
  now <- limit_clock()
  messages <- list(cell = c(cpu = "reached CPU time limit",
                            elapsed = "reached elapsed time limit"),
                   session = c(cpu = "reached session CPU time limit",
                               elapsed = "reached session elapsed time limit"))
  for (kind in names(messages)) {
    deadlines <- limit_state[[kind]]
    if (is.null(deadlines)) next
    for (clock in c("elapsed", "cpu")) {
      if (now[[clock]] >= deadlines[[clock]]) return(messages[[kind]][[clock]])
    }
  }
  NULL
}

# The outcome of a cell, given its evaluation (a promise, forced here): an
# interrupt or an error that comes between the cell's expressions, where the
# cell's own handlers are not, a limit that passed unnoticed, or an interrupt
# still pending, make the cell's error too, shown with the cell's output.
# The cell's limits end here.
cell_outcome <- function(evaluation) {
  outcome <- tryCatch(allowInterrupts({
    outcome <- evaluation
    if (identical(outcome$status, "ok")) {
      Sys.sleep(0)   # takes an interrupt that is pending
      passed <- passed_limit()
      if (!is.null(passed)) stop(simpleError(passed))
    }
    outcome
  }), error = function(e) {
    clear_time_limits()   # before anything else that R may stop
    e <- simpleError(conditionMessage(e))
    outcome <- list(status = "error", ename = class(e)[[1]], evalue = conditionMessage(e),
                    traceback = error_headline(e))
    publish_error(outcome$ename, outcome$evalue, outcome$traceback)
    outcome
  }, interrupt = function(e) {
    clear_time_limits()
    outcome <- list(status = "error", ename = "interrupt", evalue = "interrupted by the user",
                    traceback = "Interrupted")
    publish_error(outcome$ename, outcome$evalue, outcome$traceback)
    outcome
  })
  clear_time_limits()
  outcome
}

# In this order: setTimeLimit() arms R's limit with the session's deadline
# when there is one, so that deadline must be gone first.
clear_time_limits <- function() {
  session <- kernel_state$base_set_session_time_limit
  cell <- kernel_state$base_set_time_limit
  if (is.null(session)) session <- setSessionTimeLimit
  if (is.null(cell)) cell <- setTimeLimit
  session()
  cell()
  limit_state$cell <- NULL
  limit_state$session <- NULL
  invisible()
}
