# The Output widget and what builds on it: output captured into a widget
# (with_output), controls made from a function's arguments (interact), and a
# cell that waits while its widgets' messages are served (poll_widgets).

#' Output captured in a widget
#'
#' `Output()` is a widget that shows output: `with_output(out, expr)`
#' evaluates `expr` with everything it prints, displays, plots and any error
#' it raises shown in `out` instead of the cell (the front end captures the
#' messages of the running request while `out$msg_id` names it, as
#' ipywidgets' `with out:` does). An error inside is shown there and not
#' raised further. `out$clear_output(wait = FALSE)` clears it;
#' `out$append_stdout(text)` and `out$append_stderr(text)` add text without
#' a request.
#'
#' @param ... Trait values by name (`layout`).
#' @param out An `Output` widget.
#' @param expr Code to evaluate.
#' @return `Output()`: the widget. `with_output()`: the value of `expr`,
#'   invisibly (`NULL` after an error).
#' @examples
#' \dontrun{
#' out <- Output()
#' s <- IntSlider(value = 5, min = 1, max = 20)
#' observe(s, "value", function(change) with_output(out, {
#'   clear_output(wait = TRUE)
#'   plot(seq_len(change$new))
#' }))
#' VBox(list(s, out))
#' }
#' @export
Output <- function(...) {
  traits <- c(widget_traits("OutputModel", "OutputView", output_module), list(
    msg_id = trait("str", ""), outputs = trait("outputs", list(), echo = FALSE)))
  w <- new_widget("Output", traits, list(...))
  append_text <- function(name) {
    function(x) function(text) {
      record <- list(output_type = "stream", name = name,
                     text = paste0(paste(text, collapse = "\n"), "\n"))
      set_trait(x, "outputs", c(.subset2(x, ".state")$outputs, list(record)))
    }
  }
  w$.getters <- list(
    clear_output = function(x) function(wait = FALSE) {
      if (kernel_running()) with_output(x, clear_output(wait))
      set_trait(x, "outputs", list())
      invisible(x)
    },
    append_stdout = append_text("stdout"),
    append_stderr = append_text("stderr"))
  w
}

#' @rdname Output
#' @export
with_output <- function(out, expr) {
  if (!inherits(out, "Output")) stop("with_output() takes an Output widget", call. = FALSE)
  if (!kernel_running()) return(invisible(expr))
  header <- current_header()
  id <- if (is.list(header) && is.character(header$msg_id)) header$msg_id else ""
  # what was printed and drawn before is not the widget's
  if (recording_open()) report_plot_failure(finish_plots())
  previous <- .subset2(out, ".state")$msg_id
  set_trait(out, "msg_id", id)
  on.exit({
    report_plot_failure(finish_plots())
    set_trait(out, "msg_id", if (identical(previous, id)) "" else previous)
  })
  value <- tryCatch(withCallingHandlers(expr, warning = function(w) {
    notebook_note("Warning: ", conditionMessage(w))
    invokeRestart("muffleWarning")
  }), error = function(e) {
    publish_error(class(e)[[1]], conditionMessage(e), error_headline(e))
    NULL
  })
  invisible(value)
}

current_header <- function() {
  tryCatch(native_comm_r_request("header"), error = function(e) NULL)
}

#' Controls for a function's arguments
#'
#' `interact(f, x = c(1, 10))` makes a control for each argument given (as
#' ipywidgets' `interact` does), shows them above an `Output` widget, and
#' calls `f` with the controls' values whenever one changes: what `f`
#' prints, plots or returns visibly is shown in the output, which is cleared
#' first. An argument given as a numeric `c(min, max)` or `c(min, max,
#' step)` becomes a slider (`IntSlider` when all are whole numbers, else
#' `FloatSlider`), one number a slider around it, `TRUE`/`FALSE` a
#' `Checkbox`, a string a `Text`, several strings or a list a `Dropdown`, and
#' a widget is used as it is. Any other value is passed to `f` unchanged.
#' A default of `f` for the argument is the control's first value.
#'
#' @param f A function.
#' @param ... Arguments of `f`, by name, as described.
#' @return The box of controls and output (a `VBox`), shown already;
#'   invisibly.
#' @examples
#' \dontrun{
#' interact(function(n = 5, colour = c("red", "blue")) {
#'   plot(seq_len(n), col = colour, pch = 19)
#' }, n = c(1, 20), colour = c("red", "blue"))
#' }
#' @export
interact <- function(f, ...) {
  if (!is.function(f)) stop("interact() takes a function", call. = FALSE)
  args <- list(...)
  if (length(args) && (is.null(names(args)) || any(!nzchar(names(args))))) {
    stop("interact() takes the arguments of f by name", call. = FALSE)
  }
  defaults <- formals(f)
  controls <- list()
  fixed <- list()
  for (name in names(args)) {
    # a default written as code (or none) is not evaluated here
    default <- if (name %in% names(defaults) && !is.symbol(defaults[[name]]) &&
                   !is.call(defaults[[name]])) defaults[[name]]
    control <- control_for(name, args[[name]], default)
    if (is.null(control)) fixed[name] <- list(args[[name]]) else controls[[name]] <- control
  }
  out <- Output()
  run <- function(change = NULL) {
    values <- c(lapply(controls, function(w) w$value), fixed)
    with_output(out, {
      clear_output(wait = TRUE)
      result <- withVisible(do.call(f, values))
      if (result$visible && !is.null(result$value)) display(result$value)
    })
  }
  for (control in controls) observe(control, "value", run)
  box <- VBox(c(unname(controls), list(out)), `_dom_classes` = "widget-interact")
  display(box)
  run()
  invisible(box)
}

control_for <- function(name, x, default = NULL) {
  if (inherits(x, "Widget")) return(x)
  whole <- function(v) is.numeric(v) && all(is.finite(v)) && all(v == round(v))
  if (is.logical(x) && length(x) == 1L && !is.na(x)) {
    value <- if (is.logical(default) && length(default) == 1L) default else x
    return(Checkbox(value = value, description = name))
  }
  if (is.character(x) && length(x) == 1L) {
    value <- if (is.character(default) && length(default) == 1L) default else x
    return(Text(value = value, description = name))
  }
  if ((is.character(x) && length(x) > 1L) || (is.list(x) && length(x))) {
    dd <- Dropdown(options = x, description = name)
    if (!is.null(default) && !is.na(match_option(dd, default))) dd$value <- default
    return(dd)
  }
  if (is.numeric(x) && length(x) %in% 1:3 && all(is.finite(x))) {
    if (length(x) == 1L) {
      v <- x
      x <- if (v > 0) c(-v, 3 * v) else if (v < 0) c(3 * v, -v) else c(0, 1)
      value <- v
    } else {
      value <- (x[[1]] + x[[2]]) / 2
    }
    int <- whole(x) && (length(x) < 3L || whole(x[[3]]))
    if (is.numeric(default) && length(default) == 1L && default >= x[[1]] && default <= x[[2]]) {
      value <- default
    }
    step <- if (length(x) == 3L) x[[3]] else if (int) 1L else (x[[2]] - x[[1]]) / 100
    if (int) {
      return(IntSlider(min = x[[1]], max = x[[2]], step = step, value = round(value),
                       description = name))
    }
    return(FloatSlider(min = x[[1]], max = x[[2]], step = step, value = value,
                       description = name))
  }
  NULL
}

#' Serve widgets while a cell runs
#'
#' A cell that runs keeps the kernel busy, so the front end's messages to
#' its widgets (a slider moved, a button clicked) wait until it ends.
#' `poll_widgets(timeout)` lets them through meanwhile: for up to `timeout`
#' seconds it serves the messages that reach the widgets (their traits
#' change, their observers and click handlers run, with output going to
#' this cell) and returns once the time is up. Other requests that arrive
#' meanwhile (the next cells) wait their turn and run after this cell, in
#' order. Inside a callback it does nothing, so a handler never runs inside
#' another one.
#'
#' @param timeout Seconds to wait; `0` serves only what is waiting already.
#' @return The number of messages served, invisibly.
#' @examples
#' \dontrun{
#' s <- IntSlider()
#' display(s)
#' while (s$value < 50) poll_widgets(0.1)
#' }
#' @export
poll_widgets <- function(timeout = 0) {
  if (!is.numeric(timeout) || length(timeout) != 1L || is.na(timeout) || timeout < 0) {
    stop("timeout must be a number of seconds", call. = FALSE)
  }
  if (!kernel_running() || !isTRUE(kernel_state$evaluating_cell) ||
      isTRUE(widget_registry$polling) || widget_registry$callbacks > 0L) {
    if (timeout > 0) Sys.sleep(timeout)
    return(invisible(0L))
  }
  widget_registry$polling <- TRUE
  on.exit(widget_registry$polling <- FALSE)
  deadline <- proc.time()[["elapsed"]] + timeout
  served <- 0L
  repeat {
    left <- max(0L, as.integer(ceiling((deadline - proc.time()[["elapsed"]]) * 1000)))
    ready <- shell_ready(left)
    if (ready) {
      suspendInterrupts(serve_in_cell())
      served <- served + 1L
    } else if (left <= 0L) {
      break
    }
  }
  invisible(served)
}

shell_ready <- function(timeout_ms) {
  polled <- pbdZMQ::zmq.poll(list(kernel_state$sockets$shl), poll_in, timeout = timeout_ms,
                             MC = poll_control)
  if (polled[[1]] <= 0L) return(FALSE)
  bitwAnd(pbdZMQ::zmq.poll.get.revents(1L), poll_in) != 0L
}

# One shell request in the middle of a cell: a comm request is served as
# between cells (its own "busy" and "idle"), its widgets' callbacks writing
# to the cell; anything else waits for the cell to end. The cell is the
# current request again afterwards, whatever happened.
serve_in_cell <- function() {
  native_comm_r_request("hold")
  widget_registry$in_cell <- TRUE
  on.exit({
    widget_registry$in_cell <- FALSE
    native_comm_r_request("restore")
  })
  request <- tryCatch(native_sock_recv(kernel_state$handle, "shell"),
                      error = function(e) {
                        process_log("dropped a message on shell: ", conditionMessage(e))
                        NULL
                      })
  if (is.null(request)) return(invisible())
  type <- request$message_type
  if (is.character(type) && type %in% c("comm_open", "comm_msg", "comm_close")) {
    reply <- tryCatch(dispatch(request, "shell"), error = function(e) {
      process_log("a comm request failed: ", conditionMessage(e))
      list(msg_type = type, content = list())
    })
    post_reply(reply, "shell")
  } else {
    native_comm_r_request("defer")
    kernel_state$deferred <- c(kernel_state$deferred, list(request))
  }
  invisible()
}

# A callback run while a comm message is served inside a cell writes to the
# cell: the waiting cell is the parent of its output, as long as it runs.
in_waiting_cell <- function(f) {
  if (!isTRUE(widget_registry$in_cell)) return(f())
  native_comm_r_request("hold")
  native_comm_r_request("outer")
  on.exit({
    native_comm_r_request("restore")
  })
  f()
}

# The requests that came while a cell served its widgets, once it is done;
# called by the main loop before it waits for more.
serve_deferred <- function() {
  request <- next_deferred()
  while (!is.null(request)) request <- serve_request(request, "shell")
  invisible()
}

# The first request that came while a cell served its widgets, current
# again; NULL when none waits.
next_deferred <- function() {
  if (!length(kernel_state$deferred)) return(NULL)
  request <- kernel_state$deferred[[1]]
  kernel_state$deferred <- kernel_state$deferred[-1L]
  if (!isTRUE(native_comm_r_request("resume"))) return(NULL)
  request
}
