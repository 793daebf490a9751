# User time limits (setTimeLimit(), setSessionTimeLimit()) are for the
# user's code. R applies them wherever it next looks for an interrupt; left in
# place they would fail the kernel's own work after the cell, or fire in its
# loop, where R ends the process. So the limits a cell set end with the cell.

# R looks for an interrupt, and for a passed time limit, once in some
# thousands of evaluations, and not at all while Sys.sleep() waits. This many
# steps make it look at least once, so that a limit that passed during the
# cell's last step is the cell's error and not the kernel's.
limit_check_steps <- 30000L

# Called once the cell's code has run, with its outcome; returns the outcome
# of the cell.
end_user_code <- function(outcome) {
  if (identical(outcome$status, "ok")) {
    outcome <- tryCatch({
      for (i in seq_len(limit_check_steps)) NULL
      outcome
    }, error = function(e) {
      resume_streams()
      e <- simpleError(conditionMessage(e))
      show_error(e, character())
      list(status = "error", ename = class(e)[[1]], evalue = conditionMessage(e),
           traceback = error_headline(e))
    }, interrupt = function(e) {
      resume_streams()
      message("Interrupted")
      list(status = "error", ename = "interrupt", evalue = "interrupted by the user",
           traceback = character())
    })
  }
  clear_time_limits()
  outcome
}

# In this order: setTimeLimit() arms R's limit with the session's deadline
# when there is one, so that deadline must be gone first.
clear_time_limits <- function() {
  setSessionTimeLimit()
  setTimeLimit()
  invisible()
}
