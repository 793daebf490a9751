# execute_request: evaluate a cell top-level expression by expression in the
# global environment, the way the R console would, with output going live to
# the front end.

# Identifies the frames of user code on the call stack: everything called
# from here belongs to the cell.
run_user_code <- function(expr) eval(expr, globalenv())
user_code_call <- body(run_user_code)

execute_request <- function(request, content) {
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

  # An interrupt between opening a connection and arranging its closing would
  # leave it open, and the reply would wait for it.
  kernel_state$paused <- NULL
  on.exit(suspendInterrupts({
    kernel_state$paused <- NULL
    close_streams(kernel_state$streams)
    kernel_state$streams <- NULL
  }))
  suspendInterrupts({
    kernel_state$streams <- if (silent) silence_streams() else open_streams(request)
  })
  kernel_state$silent <- silent
  kernel_state$result_count <- count

  outcome <- cell_outcome(withRestarts(evaluate_cell(code), abort = function() {
    list(status = "error", ename = "error", evalue = "evaluation aborted",
         traceback = character())
  }))
  # pages still to show and user expressions may write
  if (!is.null(plot_state$dir) || length(plot_state$queue) || length(content$user_expressions)) {
    resume_streams()
  }
  restore_streams(kernel_state$streams)
  report_plot_failure(finish_plots())
  user_expressions <- evaluate_user_expressions(content$user_expressions)
  flush(stdout())
  flush(stderr())

  if (identical(outcome$status, "ok")) {
    return(list(msg_type = "execute_reply", content = list(
      status = "ok", execution_count = count, payload = reply_payloads(),
      user_expressions = user_expressions)))
  }
  # Only requests already waiting are aborted: a front end that sends its next
  # request after seeing this reply wants it run.
  kernel_state$abort_queued <- stop_on_error && "shell" %in% wait_for_input(0L)
  list(msg_type = "execute_reply", content = list(
    status = "error", execution_count = count,
    ename = utf8_text(outcome$ename), evalue = utf8_text(outcome$evalue),
    traceback = json_array(utf8_text(outcome$traceback)),
    payload = reply_payloads(), user_expressions = user_expressions))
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
  exprs <- tryCatch(parse(text = code, keep.source = TRUE, encoding = "UTF-8"),
                    error = function(e) e)
  if (inherits(exprs, "error")) {
    message("Error in parse: ", parse_message(exprs))
    return(list(status = "error", ename = "parse error",
                evalue = parse_message(exprs), traceback = character()))
  }
  for (expr in exprs) {
    resume_streams()
    outcome <- evaluate_expression(expr)
    note_open_page()
    if (!identical(outcome$status, "ok")) return(outcome)
  }
  list(status = "ok")
}

parse_message <- function(e) sub("^<text>:", "", conditionMessage(e))

evaluate_expression <- function(expr) {
  trace <- character()
  tryCatch(
    withCallingHandlers({
      result <- withVisible(run_user_code(expr))
      if (result$visible) show_value(result$value)
      list(status = "ok")
    },
    warning = function(w) {
      if (getOption("warn", 0) >= 0) show_warning(w)
      invokeRestart("muffleWarning")
    },
    error = function(e) trace <<- traceback_lines(sys.calls())),
    error = function(e) {
      show_error(e, trace)
      list(status = "error", ename = class(e)[[1]], evalue = conditionMessage(e),
           traceback = c(error_headline(e), trace))
    },
    interrupt = function(e) {
      message("Interrupted")
      list(status = "error", ename = "interrupt", evalue = "interrupted by the user",
           traceback = character())
    })
}

# A visible value: plot objects are printed (which draws them), everything
# else goes to the front end as a MIME bundle. While user code diverts output
# with sink(), the value is printed there, as the console would.
show_value <- function(value) {
  if (inherits(value, plot_classes) || !streams_on_top(kernel_state$streams)) {
    print(value)
    return(invisible())
  }
  bundle <- mime_bundle(value)
  publish_result(bundle, reopen = FALSE)
}

publish_result <- function(bundle, metadata = list(), reopen = TRUE) {
  if (isTRUE(kernel_state$silent)) return(invisible())
  content <- list(data = bundle, metadata = metadata,
                  execution_count = kernel_state$result_count)
  published <- publish_in_order(function() {
    native_execute_result(kernel_state$handle, content)
  }, reopen = reopen)
  if (!published) print_bundle(bundle)
  invisible()
}

print_bundle <- function(bundle) cat(bundle[["text/plain"]], "\n", sep = "")

# Publishing for IRdisplay's display functions (display_html() and friends).
publish_display <- function(data, metadata = NULL) {
  if (is.null(metadata)) metadata <- list()
  publish_result(data, metadata)
}

call_text <- function(call) {
  if (is.null(call) || identical(call, user_code_call)) return(NULL)
  text <- deparse(call, nlines = 1L, width.cutoff = 500L)
  if (nchar(text) > 200L) text <- paste0(substr(text, 1L, 197L), "...")
  text
}

show_warning <- function(w) {
  call <- call_text(conditionCall(w))
  if (is.null(call)) {
    message("Warning message:\n", conditionMessage(w))
  } else {
    message("Warning message:\nIn ", call, " : ", conditionMessage(w))
  }
}

error_headline <- function(e) {
  call <- call_text(conditionCall(e))
  if (is.null(call)) paste0("Error: ", conditionMessage(e))
  else paste0("Error in ", call, ": ", conditionMessage(e))
}

show_error <- function(e, trace) {
  lines <- error_headline(e)
  if (length(trace)) lines <- c(lines, "Traceback:", trace)
  message(paste(lines, collapse = "\n"))
}

# The user's frames between our evaluation call and the error handler,
# numbered like R's traceback().
traceback_lines <- function(calls) {
  n <- length(calls)
  start <- 0L
  for (i in seq_len(n)) {
    call <- calls[[i]]
    if (is.call(call) && identical(call[[1]], quote(run_user_code))) start <- i
  }
  if (start == 0L) return(character())
  frames <- calls[seq_len(n - 1L)]   # the last frame is the handler itself
  frames <- frames[-seq_len(start)]
  while (length(frames) && identical(frames[[1]], user_code_call)) frames <- frames[-1L]
  last <- length(frames)
  if (last && is.call(frames[[last]]) &&
      identical(frames[[last]][[1]], quote(.handleSimpleError))) {
    frames <- frames[-last]
  }
  if (!length(frames)) return(character())
  text <- vapply(frames, function(call) {
    t <- call_text(call)
    if (is.null(t)) "" else t
  }, "")
  paste0(seq_along(text), ". ", text)
}

# user_expressions: name -> expression text, evaluated after the cell; each
# result is a MIME bundle or the error it raised.
evaluate_user_expressions <- function(expressions) {
  out <- list()
  if (!is.list(expressions)) return(out)
  for (name in names(expressions)) {
    text <- expressions[[name]]
    out[[name]] <- tryCatch({
      value <- eval(parse(text = text, keep.source = FALSE), globalenv())
      list(status = "ok", data = mime_bundle(value), metadata = list())
    }, error = function(e) {
      list(status = "error", ename = class(e)[[1]], evalue = utf8_text(conditionMessage(e)),
           traceback = json_array(character()))
    })
  }
  out
}

abort_queued_executes <- function() {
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
    if (identical(request$message_type, "execute_request")) {
      post_reply(list(msg_type = "execute_reply", content = list(
        status = "aborted", execution_count = kernel_state$execution_count)), "shell")
    } else {
      post_reply(handle_request(request, "shell"), "shell")
    }
  }
}
