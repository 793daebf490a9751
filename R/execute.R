# execute_request: evaluate a cell top-level expression by expression in the
# global environment, the way the R console would, with output going live to
# the front end.

# Identifies the frames of user code on the call stack: everything called
# from here belongs to the cell.
run_user_code <- function(expr) eval(expr, globalenv())
user_code_call <- body(run_user_code)

# The kernel's part of a cell runs with interrupts held back; they are
# allowed around the cell's code only, so that one landing while the cell is
# set up waits for the code, and the cell shows its input and an error.
execute_request <- function(request, content) suspendInterrupts({
  code <- content$code
  if (is.null(code)) code <- ""
  if (!is.character(code) || length(code) != 1L || is.na(code)) {
    stop("the code of an execute request must be a single string")
  }
  silent <- isTRUE(content$silent)
  store_history <- !silent && !isFALSE(content$store_history)
  stop_on_error <- !isFALSE(content$stop_on_error)

  if (store_history) {
    kernel_state$execution_count <- kernel_state$execution_count + 1L
    add_history(kernel_state$execution_count, code)
  }
  count <- kernel_state$execution_count
  kernel_state$payloads <- list()
  if (!silent) native_rebroadcast_input(kernel_state$handle, code, count)

  kernel_state$silent <- silent
  kernel_state$allow_stdin <- isTRUE(content$allow_stdin)
  kernel_state$result_count <- count
  on.exit({
    kernel_state$allow_stdin <- FALSE
    unsilence_streams()
    discard_plots()
  })
  if (is.null(streams$out)) {
    ensure_streams(list(out = request$stream_out_port, err = request$stream_err_port))
  } else {
    check_streams()
  }
  if (silent) silence_streams()
  start_cell_plots()

  outcome <- cell_outcome(with_browser_quit(evaluate_cell(code), abort = function() {
    # invokeRestart("abort"), or stop() with a condition that is no error
    shown_error(cell_error("error", "evaluation aborted", "Error: evaluation aborted"))
  }))
  # drawing a heavy page is the user's work too
  outcome <- allowInterrupts(finish_cell_plots(outcome))
  user_expressions <- evaluate_user_expressions(content$user_expressions)
  unsilence_streams()
  release_user_sinks()

  if (identical(outcome$status, "ok")) {
    return(list(msg_type = "execute_reply", content = list(
      status = "ok", execution_count = count, payload = reply_payloads(),
      user_expressions = user_expressions)))
  }
  note_failed_cell(stop_on_error)
  list(msg_type = "execute_reply", content = c(
    error_content(outcome$ename, outcome$evalue, outcome$traceback),
    list(execution_count = count, payload = reply_payloads(),
         user_expressions = user_expressions)))
})

# A cell that did not end well: the outcome that its reply and its "error"
# message are made of. `traceback` holds the lines a front end shows.
cell_error <- function(ename, evalue, traceback) {
  list(status = "error", ename = ename, evalue = evalue, traceback = traceback)
}

interrupted_cell <- function() cell_error("interrupt", "interrupted by the user", "Interrupted")

# `outcome` shown in the cell's output as an "error" message; returned for
# the caller to pass on.
shown_error <- function(outcome) {
  publish_error(outcome$ename, outcome$evalue, outcome$traceback)
  outcome
}

# A failure as the wire carries it, in an "error" message and (with the
# status, error_content) in a reply.
error_fields <- function(ename, evalue, traceback = character()) {
  list(ename = utf8_text(ename), evalue = utf8_text(evalue),
       traceback = json_array(utf8_text(traceback)))
}

error_content <- function(ename, evalue, traceback = character()) {
  c(list(status = "error"), error_fields(ename, evalue, traceback))
}

# Payloads of the running cell's execute_reply ("page" for help, "ask_exit"
# for quit()): each a list with its "source" and members, in queued order.
queue_payload <- function(payload) {
  kernel_state$payloads[[length(kernel_state$payloads) + 1L]] <- payload
  invisible()
}

reply_payloads <- function() {
  payloads <- kernel_state$payloads
  kernel_state$payloads <- list()
  if (!length(payloads)) return(json_array(character()))
  unname(payloads)
}

evaluate_cell <- function(code) {
  # with a debugger attached, the cell is the file the front end names it by
  source <- dap_cell_source(code)
  exprs <- tryCatch(if (is.null(source)) parse(text = code, keep.source = TRUE, encoding = "UTF-8")
                    else parse(text = code, srcfile = source, keep.source = TRUE, encoding = "UTF-8"),
                    error = function(e) e)
  if (inherits(exprs, "error")) {
    evalue <- parse_message(exprs, source)
    return(shown_error(cell_error("parse error", evalue,
                                  paste0("Error in parse(text = code): ", evalue))))
  }
  if (!is.null(source)) {
    dap_cell_begins(source$filename)
    on.exit(dap_cell_ends())
    refs <- attr(exprs, "srcref")
    exprs <- dap_instrument(exprs, blocks = length(dap$running_lines) > 0L)
  }
  last <- length(exprs)
  for (i in seq_len(last)) {
    outcome <- evaluate_expression(exprs[[i]], is_last = i == last)
    if (!is.null(source)) dap_defined(refs[[i]])
    note_open_page()
    if (!isTRUE(kernel_state$silent)) check_streams()
    if (!identical(outcome$status, "ok")) return(shown_error(outcome))
  }
  list(status = "ok")
}

parse_message <- function(e, source = NULL) {
  message <- conditionMessage(e)
  if (!is.null(source) && startsWith(message, paste0(source$filename, ":"))) {
    return(substring(message, nchar(source$filename) + 2L))
  }
  sub("^<text>:", "", message)
}

# One top-level expression, as the console runs it: its visible value shown,
# .Last.value set, warnings shown as options(warn) says.
#
# R's nesting limit for the user's code is set just before it runs and the
# kernel's put back as soon as it returns (limits.R). That is done with R's
# internal calls, which need no evaluation depth of their own: after
# options(expressions = 100) the kernel is deeper than the limit the user
# set, and any call of a function would fail.
evaluate_expression <- function(expr, is_last = TRUE) {
  trace <- character()
  warnings <- list()
  on.exit(show_deferred_warnings(warnings))
  kernel_limit <- NULL
  seen <- NULL
  outcome <- tryCatch(
    withCallingHandlers({
      # measured once, where the user's code runs, the way it runs
      if (is.null(limit_state$depth)) {
        note_user_depth(withVisible(run_user_code(as.call(list(measure_depth))))$value)
      }
      kernel_limit <- enter_user_depth()
      result <- withVisible(run_user_code(expr))
      seen <- .Call(`_CorvaneKernel_expressions_option`)
      applied <- limit_state$applied
      .Call(`_CorvaneKernel_base_options`, list(expressions = kernel_limit))
      limit_state$applied <- kernel_limit
      leave_user_depth(seen, applied)
      set_last_value(result$value)
      if (result$visible) show_value(result$value, is_last)
      list(status = "ok")
    },
    warning = function(w) {
      level <- warn_level()
      if (level >= 2L) {
        # As R does: the warning becomes an error where it happened.
        stop(simpleError(paste0("(converted from warning) ", conditionMessage(w)),
                         conditionCall(w)))
      }
      if (level == 1L) show_warning(w)
      else if (level == 0L) warnings[[length(warnings) + 1L]] <<- w
      invokeRestart("muffleWarning")
    },
    error = function(e) {
      trace <<- traceback_lines(sys.calls(), sys.function_list())
      dap_error_stop()
      run_error_option(e)
    },
    interrupt = dap_interrupted),
    error = function(e) cell_error(error_name(e), conditionMessage(e), c(error_headline(e), trace)),
    interrupt = function(e) interrupted_cell())
  if (is.null(seen) && !is.null(kernel_limit)) {
    # the user's code ended in an error or an interrupt
    seen <- .Call(`_CorvaneKernel_expressions_option`)
    applied <- limit_state$applied
    .Call(`_CorvaneKernel_base_options`, list(expressions = kernel_limit))
    limit_state$applied <- kernel_limit
    leave_user_depth(seen, applied)
  }
  outcome
}

warn_level <- function() {
  level <- suppressWarnings(as.integer(getOption("warn", 0L)))
  if (length(level) != 1L || is.na(level)) 0L else level
}

error_name <- function(e) class(e)[[1]]

# The functions of the frames on the stack, to tell the kernel's own frames
# (the input functions it installs, say) from the user's.
sys.function_list <- function() {
  n <- sys.nframe() - 1L
  lapply(seq_len(max(n, 0L)), function(i) tryCatch(sys.function(i), error = function(e) NULL))
}

# The user's own value, as the console would leave it.
set_last_value <- function(value) replace_binding(".Last.value", value, baseenv())

# A visible value: plot objects are printed (which draws them), everything
# else goes to the front end as a MIME bundle: the cell's last value as its
# result, earlier ones as displays. While user code diverts output with
# sink(), the value is printed there, as the console would.
show_value <- function(value, is_last = TRUE) {
  if (inherits(value, plot_classes) || !streams_on_top()) {
    print(value)
    return(invisible())
  }
  bundle <- mime_bundle(value)
  metadata <- bundle_metadata(value, bundle)
  if (is_last) publish_result(bundle, metadata) else publish_display(bundle, metadata)
}

call_text <- function(call) {
  if (is.null(call) || identical(call, user_code_call)) return(NULL)
  text <- deparse(call, nlines = 1L, width.cutoff = 500L)
  if (nchar(text) > 200L) text <- paste0(substr(text, 1L, 197L), "...")
  text
}

# options(warn = 1): at once, as R's console writes it.
show_warning <- function(w) {
  call <- call_text(conditionCall(w))
  if (is.null(call)) notebook_note("Warning: ", conditionMessage(w))
  else notebook_note("Warning in ", call, " : ", conditionMessage(w))
}

# options(warn = 0): after the top-level expression that raised them.
show_deferred_warnings <- function(warnings) {
  if (!length(warnings)) return(invisible())
  text <- vapply(warnings, function(w) {
    call <- call_text(conditionCall(w))
    if (is.null(call)) conditionMessage(w) else paste0("In ", call, " : ", conditionMessage(w))
  }, "")
  if (length(text) == 1L) {
    notebook_note("Warning message:\n", text)
  } else {
    if (length(text) > 50L) text <- text[seq_len(50L)]
    notebook_note("Warning messages:\n", paste0(seq_along(text), ": ", text, collapse = "\n"))
  }
  invisible()
}

error_headline <- function(e) {
  call <- call_text(conditionCall(e))
  if (is.null(call)) paste0("Error: ", conditionMessage(e))
  else paste0("Error in ", call, ": ", conditionMessage(e))
}

# The user's frames between our evaluation call and the error handler,
# numbered like R's traceback(). A call into one of the kernel's own
# functions (the input functions it installs) is the last frame shown: what
# those do inside is not the user's.
traceback_lines <- function(calls, functions = list()) {
  n <- length(calls)
  keep <- user_frame_range(calls[-n], functions)   # the last frame is the handler itself
  frames <- calls[keep]
  last <- length(keep)
  if (last && is_r_machinery(calls, functions, keep[[last]], ".handleSimpleError")) frames <- frames[-last]
  if (!length(frames)) return(character())
  text <- vapply(frames, function(call) {
    t <- call_text(call)
    if (is.null(t)) "" else t
  }, "")
  paste0(seq_along(text), ". ", text)
}

# Where the cell's code starts on the stack: the frame of the evaluation
# that run_user_code makes, found by the function, not by its name (a user
# may name a function anything); 0 when no cell runs.
user_code_position <- function(calls, functions = list()) {
  start <- 0L
  for (i in seq_along(calls)) {
    if (i <= length(functions) && is.function(functions[[i]])) {
      if (identical(functions[[i]], run_user_code)) start <- i
    } else {
      call <- calls[[i]]
      if (is.call(call) && identical(call[[1]], quote(run_user_code))) start <- i
    }
  }
  # the eval() that run_user_code calls, which R's eval shows twice (its
  # call may carry a srcref)
  while (start > 0L && start < length(calls) &&
         identical(unclass_call(calls[[start + 1L]]), user_code_call)) {
    start <- start + 1L
  }
  start
}

unclass_call <- function(call) {
  attr(call, "srcref") <- NULL
  call
}

# The frame numbers of the cell's own calls: after the kernel's evaluation
# frames, up to the first of the kernel's frames above them (the handler of
# an error, a hook, a console read), which is shown only when the user
# called it by its name (an input function the kernel installs), and before
# R's own machinery that turns a condition into an error. Frames are told
# by where their functions come from, never by name.
user_frame_range <- function(calls, functions = list()) {
  n <- length(calls)
  start <- user_code_position(calls, functions)
  if (start == 0L) return(integer())
  keep <- seq_len(n)
  keep <- keep[keep > start]
  for (i in keep) {
    if (is_r_machinery(calls, functions, i, c(".handleSimpleError", ".signalSimpleWarning", ".doTrace"))) {
      return(keep[keep < i])
    }
    if (is_kernel_function(functions, i)) {
      return(keep[keep < i | (keep == i & called_by_name(calls[[i]], functions[[i]]))])
    }
  }
  keep
}

# Whether the function of frame i is one of base R's named functions.
is_base_function <- function(functions, i, names) {
  if (i > length(functions) || !is.function(functions[[i]])) return(FALSE)
  f <- functions[[i]]
  for (name in names) if (identical(f, get0(name, envir = baseenv(), inherits = FALSE))) return(TRUE)
  FALSE
}

# R's own machinery for conditions and tracing, by its function; by the
# call's name only where the caller has no functions to tell by (these names
# are R's internals, not names users give their functions).
is_r_machinery <- function(calls, functions, i, names) {
  if (i <= length(functions) && is.function(functions[[i]])) return(is_base_function(functions, i, names))
  head <- if (is.call(calls[[i]])) calls[[i]][[1]]
  is.name(head) && as.character(head) %in% names
}

# A kernel function the cell called by a name that means it from the cell
# (readline() the kernel installs), not one R called (a handler).
called_by_name <- function(call, f) {
  head <- if (is.call(call)) call[[1]]
  if (!is.name(head)) return(FALSE)
  identical(get0(as.character(head), envir = globalenv(), mode = "function"), f)
}

is_kernel_function <- function(functions, i) {
  if (i > length(functions) || !is.function(functions[[i]])) return(FALSE)
  env <- environment(functions[[i]])
  !is.null(env) && identical(topenv(env), topenv(environment(traceback_lines)))
}

# user_expressions: name -> expression text, evaluated after the cell; each
# result is a MIME bundle or the error it raised.
evaluate_user_expressions <- function(expressions) {
  out <- list()
  if (!is.list(expressions)) return(out)
  for (name in names(expressions)) {
    text <- expressions[[name]]
    failed <- function(e, ename = class(e)[[1]]) error_content(ename, conditionMessage(e))
    out[[name]] <- tryCatch(allowInterrupts({
      value <- eval(parse(text = text, keep.source = FALSE), globalenv())
      list(status = "ok", data = mime_bundle(value), metadata = list())
    }), error = failed,
    interrupt = function(e) failed(simpleError("interrupted by the user"), "interrupt"))
  }
  out
}

# After a failed cell, the cells that were waiting when it failed are
# answered "aborted" without running. Which were waiting, the socket cannot
# say once the failed cell's reply is out: a front end that saw the replies
# may already have sent its next cell. A cell is taken as waiting when it was
# sent before the failure (its header's date, read on the sending front
# end's clock: see sent_on_kernel_clock), or when its date cannot be read.
# The first cell sent later ends the abort and is returned, for the caller to
# run as any request.
abort_queued_executes <- function(failed_at = kernel_state$failed_at) {
  if (!is.numeric(failed_at) || length(failed_at) != 1L) failed_at <- unclass(Sys.time())
  # Requests that came while the failed cell served its widgets came first,
  # and while it ran: its cells are aborted.
  while (!is.null(request <- next_deferred())) {
    if (identical(request$message_type, "execute_request")) {
      post_reply(list(msg_type = "execute_reply", content = list(status = "aborted")), "shell")
    } else {
      post_reply(handle_request(request, "shell"), "shell")
    }
  }
  repeat {
    ready <- wait_for_input(timeout = 0L)
    if (!length(ready)) break
    if (ready[[1]] == "control") {
      serve("control")
      next
    }
    request <- tryCatch(native_sock_recv(kernel_state$handle, "shell"),
                        error = function(e) NULL)
    if (is.null(request)) next
    note_sender_clock(request$header)
    if (identical(request$message_type, "execute_request")) {
      sent <- sent_on_kernel_clock(request$header)
      if (!is.na(sent) && sent > failed_at) {
        kernel_state$abort_sent_before <- NULL
        return(request)
      }
      # No execution count: the cell never ran, and front ends show the
      # count of the reply on it.
      post_reply(list(msg_type = "execute_reply", content = list(status = "aborted")), "shell")
    } else {
      post_reply(handle_request(request, "shell"), "shell")
    }
  }
  NULL
}

# Whether `request` is a cell that was sent before the last failure but
# arrived only after the cells waiting then were aborted; the first cell
# sent later (or whose date cannot be read) ends that, and runs.
sent_before_failure <- function(request) {
  before <- kernel_state$abort_sent_before
  if (is.null(before) || !identical(request$message_type, "execute_request")) return(FALSE)
  sent <- sent_on_kernel_clock(request$header)
  if (!is.na(sent) && sent <= before) return(TRUE)
  kernel_state$abort_sent_before <- NULL
  FALSE
}

# A front end's clock need not agree with the kernel's (a browser's, a remote
# host's). For each front end (the header's session) the kernel keeps the
# least (arrival - date) it has seen: the clock difference plus the shortest
# trip. Requests read while the kernel is idle make it small; a date read
# through it is never earlier than when the request was really sent, by the
# kernel's clock, so a cell sent after the front end saw a failure is never
# taken for one that was waiting.
note_sender_clock <- function(header, now = unclass(Sys.time())) {
  sent <- header_time(header)
  session <- if (is.list(header)) header$session else NULL
  if (is.na(sent) || !is.character(session) || length(session) != 1L || is.na(session)) {
    return(invisible())
  }
  offsets <- kernel_state$clock_offsets
  if (is.null(offsets)) offsets <- list()
  seen <- offsets[[session]]
  if (!is.null(seen) && seen <= now - sent) return(invisible())
  offsets[[session]] <- now - sent
  kernel_state$clock_offsets <- offsets
  invisible()
}

# A header's date moved to the kernel's clock; NA when it has none.
sent_on_kernel_clock <- function(header) {
  sent <- header_time(header)
  session <- if (is.list(header)) header$session else NULL
  offset <- if (is.character(session) && length(session) == 1L && !is.na(session)) {
    kernel_state$clock_offsets[[session]]
  }
  if (is.null(offset)) sent else sent + offset
}

# A header's date (ISO 8601 with a zone, as front ends send it) in seconds
# since 1970; NA when it has none or no zone. Every request is read through
# here, so the fields are taken at their fixed places and the day counted
# by hand: a regular-expression match and a date conversion cost more than
# the rest of a small request.
header_time <- function(header) {
  date <- if (is.list(header)) header$date else NULL
  if (!is.character(date) || length(date) != 1L || is.na(date) ||
      !grepl(header_date_pattern, date, perl = TRUE)) {
    return(NA_real_)
  }
  f <- as.integer(substring(date, c(1L, 6L, 9L, 12L, 15L), c(4L, 7L, 10L, 13L, 16L)))
  if (f[[2]] < 1L || f[[2]] > 12L || f[[3]] < 1L || f[[3]] > 31L ||
      f[[4]] > 23L || f[[5]] > 59L) {
    return(NA_real_)
  }
  n <- nchar(date)
  zone_length <- if (endsWith(date, "Z")) 1L else if (substr(date, n - 2L, n - 2L) == ":") 6L else 5L
  seconds <- as.numeric(substr(date, 18L, n - zone_length))
  if (seconds >= 61) return(NA_real_)
  time <- days_since_epoch(f[[1]], f[[2]], f[[3]]) * 86400 + f[[4]] * 3600 + f[[5]] * 60 + seconds
  if (zone_length > 1L) {
    zone <- substr(date, n - zone_length + 1L, n)
    digits <- sub(":", "", substr(zone, 2L, zone_length), fixed = TRUE)
    offset <- as.integer(substr(digits, 1L, 2L)) * 3600 + as.integer(substr(digits, 3L, 4L)) * 60
    time <- time - if (startsWith(zone, "-")) -offset else offset
  }
  time
}

header_date_pattern <-
  "^[0-9]{4}-[0-9]{2}-[0-9]{2}[T ][0-9]{2}:[0-9]{2}:[0-9]{2}(?:[.][0-9]+)?(?:Z|[+-][0-9]{2}:?[0-9]{2})$"

# Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
days_since_epoch <- function(year, month, day) {
  year <- year - (month <= 2L)
  era <- year %/% 400L
  of_era <- year - era * 400L
  of_year <- (153L * (month + if (month > 2L) -3L else 9L) + 2L) %/% 5L + day - 1L
  era * 146097 + of_era * 365 + of_era %/% 4L - of_era %/% 100L + of_year - 719468
}
