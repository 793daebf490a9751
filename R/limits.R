# User time limits (setTimeLimit(), setSessionTimeLimit()) are for the
# user's code. R applies them wherever it next looks for an interrupt; left in
# place they would fail the kernel's own work after the cell, or fire in its
# loop, where R ends the process. So the limits a cell set end with the cell.
#
# R cannot tell what limit is set, and looks at its limits only now and then
# (not at all while Sys.sleep() waits), so a limit can pass unnoticed during
# a cell's last step. The kernel therefore stands in for both functions: each
# still sets R's limit, and the deadline is noted here, so that the end of the
# cell can tell whether it passed. The deadlines are kept in `limit_state`
# (session.R).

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
  replace_in_base("options", kernel_options)
}

# R's own message for the first noted limit that has passed, or NULL.
passed_limit <- function() {
  if (is.null(limit_state$cell) && is.null(limit_state$session)) return(NULL)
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
    shown_error(cell_error(class(e)[[1]], conditionMessage(e), error_headline(e)))
  }, interrupt = function(e) {
    clear_time_limits()
    shown_error(interrupted_cell())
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

# R's limit on nested evaluation, options(expressions), is for the user's
# code, which runs below the kernel's own frames. So the limit the user sets
# is applied from the depth where the cell's code starts: while user code
# runs, R's limit is the user's value plus that depth; while the kernel works
# (showing values, its loop, idle work, errors), it is at least R's default
# plus that depth, so that a low setting of the user's cannot fail the kernel.
# getOption("expressions") shows the sum inside a cell.
default_expressions <- 5000L
max_expressions <- 500000L
probe_limits <- c(300L, 400L)

# The evaluation depth of a call made here. R cannot tell it, and a handler
# set up deeper than a lowered limit does not see the error of passing it; so
# the depth is found from how far a recursion gets from here before two
# limits, both above it and low enough that the recursion stays far from the
# end of the C stack.
measure_depth <- function() {
  restore <- as.integer(getOption("expressions", default_expressions))
  reach <- function(limit) {
    counter <- new.env(parent = emptyenv())
    counter$n <- 0L
    recurse <- function() {
      counter$n <- counter$n + 1L
      recurse()
    }
    # put back whatever ends the probe (an interrupt, say)
    on.exit(options(expressions = restore))
    tryCatch({
      options(expressions = limit)
      recurse()
    }, error = function(e) NULL)
    counter$n
  }
  high <- reach(probe_limits[[2]])
  low <- reach(probe_limits[[1]])
  # far deeper than the kernel ever is: about two levels a frame
  if (high <= low || low == 0L) return(2L * sys.nframe())
  per_call <- diff(probe_limits) / (high - low)
  max(0L, as.integer(round(probe_limits[[2]] - high * per_call)) - top_level_depth)
}

# What measure_depth() finds at the top level of a plain R session, where a
# user's call is at depth 1.
top_level_depth <- 14L

clamp_expressions <- function(value) {
  as.integer(min(max_expressions, max(25, value)))
}

# Sets R's limit as the kernel means it, through the library, which needs one
# evaluation level where options() needs several.
set_expressions <- function(value) {
  .Call(`_CorvaneKernel_base_options`, list(expressions = value))
  limit_state$applied <- value
  invisible()
}

valid_expressions <- function(value) {
  value <- suppressWarnings(as.integer(value)[1])
  if (length(value) != 1L || is.na(value)) default_expressions else value
}

# Called just before a top-level expression of the user's runs; returns the
# limit the kernel is to restore afterwards. A value R holds that the kernel
# did not set is the user's.
note_user_depth <- function(depth) {
  limit_state$depth <- depth
  limit_state$in_cell <- FALSE
  invisible()
}

enter_user_depth <- function() {
  if (is.null(limit_state$depth)) note_user_depth(measure_depth())
  current <- getOption("expressions")
  if (is.null(limit_state$user) ||
      (!is.null(limit_state$applied) && !identical(as.integer(current), limit_state$applied))) {
    limit_state$user <- valid_expressions(current)
  }
  set_expressions(clamp_expressions(limit_state$user + limit_state$depth))
  limit_state$in_cell <- TRUE
  kernel_expressions()
}

kernel_expressions <- function() {
  clamp_expressions(max(limit_state$user, default_expressions) + limit_state$depth)
}

# After the expression, with the kernel's limit back in force: `seen` is what
# R held when the user's code returned and `applied` what the kernel had set;
# they differ when user code set a value past options() (a package's
# internal call).
leave_user_depth <- function(seen, applied) {
  limit_state$in_cell <- FALSE
  if (!identical(as.integer(seen), as.integer(applied))) limit_state$user <- valid_expressions(seen)
  kernel <- kernel_expressions()
  if (!identical(kernel, limit_state$applied)) set_expressions(kernel)
  invisible()
}

# options() for everyone while the kernel runs: R's own, then, when the call
# changed `expressions`, the depth of the kernel's frames is added at once.
# Until then R holds the user's bare value, below the depth the code runs at,
# so only arithmetic and direct calls of the library's routines (no closure,
# each at most one evaluation level) come before. The old value it returns is the user's, so that
# options(old) puts back what the user had.
kernel_options <- function(...) {
  old <- .Call(`_CorvaneKernel_base_options`, list(...))
  depth <- limit_state$depth
  applied <- limit_state$applied
  if (!is.null(depth) && !is.null(applied)) {
    now <- .Call(`_CorvaneKernel_expressions_option`)
    user <- limit_state$user
    if (!is.null(now) && now != applied) {
      target <- now + depth
      if (!limit_state$in_cell && target < default_expressions + depth) {
        target <- default_expressions + depth
      }
      if (target > max_expressions) target <- max_expressions
      .Call(`_CorvaneKernel_base_options`, list(expressions = target))
      limit_state$applied <- target
      limit_state$user <- now
    }
    if (is.list(old) && !is.null(old$expressions) && !is.null(user) &&
        identical(as.integer(old$expressions), as.integer(applied))) {
      old$expressions <- user
    }
  }
  if (options_visible(...)) old else invisible(old)
}

# As R shows options(): the list of all, or the values asked for by name;
# setting values returns the old ones invisibly.
options_visible <- function(...) {
  n <- ...length()
  if (n == 0L) return(TRUE)
  if (any(nzchar(names(list(...))))) return(FALSE)
  for (i in seq_len(n)) if (!is.character(...elt(i))) return(FALSE)
  TRUE
}
