# Comms in R: targets the front end opens comms on, comms R opens towards
# the front end, and the messages between them. The comm objects live in the
# library's comm registry beside those of compiled packages (comm_info lists
# them all); R keeps the handlers and hears of every front-end request on its
# comms through comm_receive().

install_comms <- function() {
  kernel_state$comm_targets <- list()
  kernel_state$comms <- new.env(parent = emptyenv())
  native_comm_r_receiver(comm_receive)
  invisible()
}

#' Comms between R and the front end
#'
#' `comm_manager()` returns the kernel's comm manager. Its
#' `register_target(target_name, handler)` makes `handler(comm, data)` run
#' whenever the front end opens a comm on `target_name` (`data` is the data
#' the front end sent with the opening); `unregister_target(target_name)`
#' removes the target; `new_comm(target_name)` makes a comm that R opens
#' towards a target of the front end with `$open(data)`.
#'
#' A comm has `$open(data)`, `$send(data)` and `$close(data)`, which send
#' `data` (a list, sent as a JSON object) to the front end, and
#' `$on_msg(handler)` and `$on_close(handler)`, which set what runs when the
#' front end sends a message (`handler(data)`) or closes the comm
#' (`handler()`). `$id` and `$target_name` name it. Each of the three takes
#' `buffers`, a raw vector or a list of them, sent as binary frames after the
#' message; a handler (or a target's handler) with one more argument gets
#' those the front end sent, as a list of raw vectors.
#'
#' An error in a handler is reported on the standard error of the request
#' that ran it and in the kernel's log; the kernel goes on.
#'
#' @return `comm_manager()`: an environment with the functions described.
#' @examples
#' \dontrun{
#' comm_manager()$register_target("echo", function(comm, data) {
#'   comm$on_msg(function(msg) comm$send(msg))
#' })
#' }
#' @export
comm_manager <- function() {
  manager <- new.env(parent = emptyenv())
  manager$register_target <- function(target_name, handler) {
    target_name <- comm_name(target_name)
    if (!is.function(handler)) stop("a comm target's handler must be a function", call. = FALSE)
    native_comm_r_target(target_name, TRUE)
    kernel_state$comm_targets[[target_name]] <- handler
    invisible()
  }
  manager$unregister_target <- function(target_name, handler = NULL) {
    target_name <- comm_name(target_name)
    if (!is.null(kernel_state$comm_targets[[target_name]])) {
      native_comm_r_target(target_name, FALSE)
      kernel_state$comm_targets[[target_name]] <- NULL
    }
    invisible()
  }
  manager$is_comm_registered <- function(target_name) {
    !is.null(kernel_state$comm_targets[[comm_name(target_name)]])
  }
  manager$new_comm <- function(target_name) new_r_comm(comm_name(target_name))
  class(manager) <- c("comm_manager", "environment")
  manager
}

comm_name <- function(name) {
  if (!is.character(name) || length(name) != 1L || is.na(name) || !nzchar(name)) {
    stop("a comm target name must be a non-empty string", call. = FALSE)
  }
  name
}

new_r_comm <- function(target_name, id = NULL) {
  comm <- new.env(parent = emptyenv())
  comm$id <- id
  comm$target_name <- target_name
  comm$is_open <- !is.null(id)
  comm$msg_handler <- NULL
  comm$close_handler <- NULL
  comm$open <- function(data = NULL, metadata = NULL, buffers = NULL) {
    if (comm$is_open) stop("the comm is open already", call. = FALSE)
    comm$id <- native_comm_r_open(target_name, comm_data(data), comm_data(metadata),
                                  comm_buffers(buffers))
    comm$is_open <- TRUE
    assign(comm$id, comm, envir = kernel_state$comms)
    invisible(comm)
  }
  comm$send <- function(data = NULL, metadata = NULL, buffers = NULL) {
    if (!comm$is_open) stop("the comm is not open", call. = FALSE)
    native_comm_r_send(comm$id, "msg", comm_data(data), comm_data(metadata),
                       comm_buffers(buffers))
    invisible(comm)
  }
  comm$close <- function(data = NULL, metadata = NULL, buffers = NULL) {
    if (!comm$is_open) return(invisible(comm))
    buffers <- comm_buffers(buffers)
    comm$is_open <- FALSE
    forget_comm(comm$id)
    native_comm_r_send(comm$id, "close", comm_data(data), comm_data(metadata), buffers)
    invisible(comm)
  }
  comm$on_msg <- function(handler) {
    comm$msg_handler <- checked_handler(handler)
    invisible(comm)
  }
  comm$on_close <- function(handler) {
    comm$close_handler <- checked_handler(handler)
    invisible(comm)
  }
  class(comm) <- c("Comm", "environment")
  comm
}

#' @export
print.Comm <- function(x, ...) {
  cat("<Comm ", if (is.null(x$id)) "(not open)" else x$id, " on \"", x$target_name, "\"",
      if (!x$is_open && !is.null(x$id)) " (closed)", ">\n", sep = "")
  invisible(x)
}

#' @export
print.comm_manager <- function(x, ...) {
  targets <- names(kernel_state$comm_targets)
  cat("<comm manager: ", length(targets), " target", if (length(targets) != 1L) "s",
      if (length(targets)) paste0(": ", paste(targets, collapse = ", ")), ">\n", sep = "")
  invisible(x)
}

#' JSON sent exactly as written
#'
#' Lists become JSON objects (named) or arrays (unnamed) when a comm or a
#' display sends them, with a length-one vector as a scalar, `list()` as `{}`
#' and `NA` as `true`. Where a message needs what those rules cannot say (an
#' empty array, `null` inside an array, a one-element array), put JSON text
#' in its place: `json_text(text)` marks a string of JSON, which then goes
#' out as the value it spells, wherever it stands in the list (or as the
#' whole of a comm's data). `json_value(x)` writes an R value as JSON with
#' jsonlite first: length-one vectors as scalars (unless wrapped in [I()]),
#' `NULL` and `NA` as `null`, unnamed lists as arrays (`list()` as `[]`),
#' named lists as objects.
#'
#' @param text A single string of JSON.
#' @param x An R value.
#' @return A string of class `"corvane_json"`.
#' @examples
#' comm_data <- list(state = list(children = json_text("[]"),
#'                                value = json_value(list(1, NULL))))
#' json_value(list(a = I(1), b = NA, c = list()))
#' @export
json_text <- function(text) {
  if (inherits(text, "json")) text <- as.character(text)
  if (!is.character(text) || length(text) != 1L || is.na(text)) {
    stop("json_text() takes one string of JSON", call. = FALSE)
  }
  structure(enc2utf8(text), class = "corvane_json")
}

#' @rdname json_text
#' @export
json_value <- function(x) {
  json_text(jsonlite::toJSON(x, auto_unbox = TRUE, null = "null", na = "null",
                             digits = NA, POSIXt = "ISO8601"))
}

#' @export
print.corvane_json <- function(x, ...) {
  cat("<JSON> ", unclass(x), "\n", sep = "")
  invisible(x)
}

checked_handler <- function(handler) {
  if (!is.null(handler) && !is.function(handler)) {
    stop("a handler must be a function", call. = FALSE)
  }
  handler
}

# What travels as a comm's data or metadata: a JSON object, or JSON text.
comm_data <- function(data) {
  if (is.null(data)) return(NULL)
  if (inherits(data, "corvane_json")) return(data)
  if (!is.list(data)) {
    stop("comm data must be a list (sent as a JSON object) or json_text()", call. = FALSE)
  }
  if (!length(data)) return(NULL)
  data
}

# Binary frames sent after the message: raw vectors.
comm_buffers <- function(buffers) {
  if (is.null(buffers)) return(NULL)
  if (is.raw(buffers)) buffers <- list(buffers)
  if (!is.list(buffers) || !all(vapply(buffers, is.raw, FALSE))) {
    stop("comm buffers must be a raw vector or a list of raw vectors", call. = FALSE)
  }
  unname(buffers)
}

# Handlers that take a second argument get the message's binary frames.
call_handler <- function(handler, data, buffers) {
  arity <- length(formals(handler))
  if (arity >= 2L || "..." %in% names(formals(handler))) handler(data, buffers)
  else if (arity == 1L) handler(data)
  else handler()
}

forget_comm <- function(id) {
  if (!is.null(id) && exists(id, envir = kernel_state$comms, inherits = FALSE)) {
    rm(list = id, envir = kernel_state$comms)
  }
}

# Called by the library for each front-end request on an R comm, with the
# whole request. It never fails: the library is in the middle of its
# registry.
comm_receive <- function(action, id, target, msg, buffers = list()) {
  data <- msg$content$data
  if (is.null(data)) data <- json_object()
  guarded <- function(what, expr) {
    tryCatch(expr, error = function(e) report_comm_error(what, target, e),
             interrupt = function(e) report_comm_error(what, target, simpleError("interrupted")))
  }
  guarded("comm", {
    if (identical(action, "open")) {
      comm <- new_r_comm(target, id)
      assign(id, comm, envir = kernel_state$comms)
      handler <- kernel_state$comm_targets[[target]]
      if (is.function(handler)) {
        guarded("the comm target's handler",
                if (length(formals(handler)) >= 3L) handler(comm, data, buffers)
                else handler(comm, data))
      }
    } else if (identical(action, "msg")) {
      comm <- get0(id, envir = kernel_state$comms, inherits = FALSE)
      if (!is.null(comm) && is.function(comm$msg_handler)) {
        guarded("a comm's message handler", call_handler(comm$msg_handler, data, buffers))
      }
    } else if (identical(action, "close")) {
      comm <- get0(id, envir = kernel_state$comms, inherits = FALSE)
      forget_comm(id)
      if (!is.null(comm)) {
        comm$is_open <- FALSE
        handler <- comm$close_handler
        if (is.function(handler)) {
          guarded("a comm's close handler", call_handler(handler, data, buffers))
        }
      }
    }
  })
  invisible()
}

report_comm_error <- function(what, target, e) {
  text <- paste0("Error in ", what, " (target \"", target, "\"): ", conditionMessage(e))
  process_log(text)
  # Published, not written: the request is no cell, and the kernel goes
  # idle on it at once.
  tryCatch(publish_message("stream", list(name = "stderr", text = paste0(text, "\n"))),
           error = function(e) NULL)
  invisible()
}

native_comm_r_receiver <- function(receiver) .Call(`_CorvaneKernel_comm_r_receiver`, receiver)
native_comm_r_target <- function(name, add) .Call(`_CorvaneKernel_comm_r_target`, name, add)
native_comm_r_open <- function(target, data, metadata, buffers = NULL) {
  .Call(`_CorvaneKernel_comm_r_open`, target, data, metadata, buffers)
}
native_comm_r_send <- function(id, action, data, metadata, buffers = NULL) {
  .Call(`_CorvaneKernel_comm_r_send`, id, action, data, metadata, buffers)
}
