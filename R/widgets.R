# Jupyter widgets: R objects whose traits live both here and in the front
# end's widget manager, kept in step over one comm each (target
# "jupyter.widget", protocol 2.1). A widget is an environment; its synced
# traits are read and set as w$name, and setting one sends an "update". The
# front end's updates set them here, are echoed back ("echo_update") so that
# every front end agrees, and run the observers. The control target
# "jupyter.widget.control" gives a reloaded page the state of every widget at
# once.

widget_protocol_version <- "2.1.0"
widget_view_mime <- "application/vnd.jupyter.widget-view+json"
controls_module <- list(name = "@jupyter-widgets/controls", version = "2.0.0")
base_module <- list(name = "@jupyter-widgets/base", version = "2.0.0")
output_module <- list(name = "@jupyter-widgets/output", version = "1.0.0")

widget_registry <- new.env(parent = emptyenv())
# how many widget callbacks are running (a callback that waits does not
# serve others)
widget_registry$callbacks <- 0L

# The live widgets by model id (the comm id), as the control target lists
# them; a closed widget leaves.
live_widgets <- function() {
  if (is.null(widget_registry$all)) widget_registry$all <- new.env(parent = emptyenv())
  widget_registry$all
}

# A trait: what its values are (`kind`) and its value at creation.
# Kinds: "str", "int", "num", "bool" (each may be NULL when `null`), "strs"
# (a character vector, an array), "widget", "widgets", "link" (a widget and
# a trait name), "outputs" (a list of output records), "bytes" (a raw
# vector, sent as a binary buffer), "any" (as json_value() writes it).
# `echo` FALSE: an update of it from the front end is not echoed (the
# Output widget's captured outputs, which each front end keeps itself).
trait <- function(kind, default = NULL, null = FALSE, sync = TRUE, echo = TRUE) {
  list(kind = kind, default = default, null = null, sync = sync, echo = echo)
}

# Traits every widget has; `dom` adds those of a widget that shows.
widget_traits <- function(model, view, module = controls_module, view_module = module,
                          dom = TRUE) {
  traits <- list(
    `_model_name` = trait("str", model),
    `_model_module` = trait("str", module$name),
    `_model_module_version` = trait("str", module$version),
    `_view_name` = trait("str", view, null = TRUE),
    `_view_module` = trait("str", view_module$name),
    `_view_module_version` = trait("str", view_module$version),
    `_view_count` = trait("int", NULL, null = TRUE)
  )
  if (dom) {
    traits <- c(traits, list(
      `_dom_classes` = trait("strs", character()),
      layout = trait("widget"),
      tabbable = trait("bool", NULL, null = TRUE),
      tooltip = trait("str", NULL, null = TRUE)
    ))
  }
  traits
}

# Makes a widget of class `class` with `traits`, `values` (the caller's,
# by trait name) over the defaults, and opens its comm when a kernel runs.
# `layout`/`style` are made as ipywidgets makes them, as widgets of their own.
new_widget <- function(class, traits, values = list(), style = NULL, open = TRUE) {
  w <- new.env(parent = emptyenv())
  w$.traits <- traits
  w$.state <- lapply(traits, `[[`, "default")
  w$.observers <- list()
  w$.handlers <- list()
  w$.lock <- list()
  w$.comm <- NULL
  w$.model_id <- NULL
  class(w) <- c(class, "Widget")
  unknown <- setdiff(names(values), names(traits))
  if (length(unknown)) {
    stop(class[[1]], "() has no trait ", paste0("'", unknown, "'", collapse = ", "),
         call. = FALSE)
  }
  if ("layout" %in% names(traits) && is.null(values$layout)) values$layout <- Layout()
  if ("style" %in% names(traits) && is.null(values$style) && !is.null(style)) {
    values$style <- style()
  }
  for (name in names(values)) w$.state[[name]] <- coerce_trait(w, name, values[[name]])
  if (open) open_widget(w)
  w
}

coerce_trait <- function(w, name, value) {
  spec <- .subset2(w, ".traits")[[name]]
  if (is.null(spec)) stop("a ", class(w)[[1]], " has no trait '", name, "'", call. = FALSE)
  if (is.null(value)) {
    if (spec$null || spec$kind %in% c("widget", "any", "outputs", "bytes")) return(NULL)
    if (spec$kind == "strs") return(character())
    if (spec$kind == "widgets") return(list())
    stop("trait '", name, "' cannot be NULL", call. = FALSE)
  }
  one <- function(ok, convert, what) {
    if (length(value) != 1L || !ok(value)) {
      stop("trait '", name, "' must be ", what, call. = FALSE)
    }
    out <- convert(value)
    if (is.na(out)) {
      if (spec$null) return(NULL)
      stop("trait '", name, "' must be ", what, ", not NA", call. = FALSE)
    }
    out
  }
  switch(spec$kind,
    str = one(function(v) is.character(v) || is.factor(v), function(v) enc2utf8(as.character(v)),
              "a string"),
    int = one(is.numeric, function(v) as.integer(round(v)), "a whole number"),
    num = one(is.numeric, as.numeric, "a number"),
    bool = one(function(v) is.logical(v) || is.numeric(v), as.logical, "TRUE or FALSE"),
    strs = enc2utf8(as.character(value)),
    widget = {
      if (!inherits(value, "Widget")) stop("trait '", name, "' must be a widget", call. = FALSE)
      value
    },
    widgets = {
      if (inherits(value, "Widget")) value <- list(value)
      if (!is.list(value) || !all(vapply(value, inherits, NA, "Widget"))) {
        stop("trait '", name, "' must be a list of widgets", call. = FALSE)
      }
      unname(value)
    },
    link = {
      if (!is.list(value) || length(value) != 2L || !inherits(value[[1]], "Widget") ||
          !is.character(value[[2]]) || length(value[[2]]) != 1L) {
        stop("trait '", name, "' must be list(widget, \"trait name\")", call. = FALSE)
      }
      value
    },
    outputs = {
      if (!is.list(value)) stop("trait '", name, "' must be a list of outputs", call. = FALSE)
      unname(value)
    },
    bytes = {
      if (!is.raw(value)) stop("trait '", name, "' must be a raw vector", call. = FALSE)
      value
    },
    value)
}

# The value of trait `name` as jsonlite is to write it; raw vectors are
# taken out by the caller (buffers).
trait_json <- function(kind, value) {
  ref <- function(widget) paste0("IPY_MODEL_", .subset2(widget, ".model_id"))
  switch(kind,
    strs = I(as.character(value)),
    widget = if (is.null(value)) NULL else ref(value),
    widgets = I(vapply(value, ref, "")),
    link = I(c(ref(value[[1]]), value[[2]])),
    outputs = unname(value),
    value)
}

# The synced state of `keys` as JSON text, with the paths and bytes of its
# binary traits (buffer_paths, buffers), and `prefix` before each path.
widget_state <- function(w, keys = NULL, prefix = list()) {
  traits <- .subset2(w, ".traits")
  state <- .subset2(w, ".state")
  if (is.null(keys)) keys <- names(traits)[vapply(traits, `[[`, NA, "sync")]
  out <- list()
  paths <- list()
  buffers <- list()
  for (key in keys) {
    kind <- traits[[key]]$kind
    value <- state[[key]]
    if (identical(kind, "bytes") && !is.null(value)) {
      paths[[length(paths) + 1L]] <- c(prefix, list(key))
      buffers[[length(buffers) + 1L]] <- value
      next
    }
    out[key] <- list(trait_json(kind, value))
  }
  if (!length(out)) out <- structure(list(), names = character())
  list(state = out, buffer_paths = paths, buffers = buffers)
}

widget_json <- function(x) {
  json_text(jsonlite::toJSON(verbatim(x), auto_unbox = TRUE, null = "null", na = "null",
                             digits = NA, json_verbatim = TRUE))
}

# JSON text that R code put in a message goes in as it is.
verbatim <- function(x) {
  if (inherits(x, "corvane_json")) return(structure(unclass(x), class = "json"))
  if (is.list(x) && !is.data.frame(x) && !inherits(x, "AsIs")) {
    x[] <- lapply(x, verbatim)
  }
  x
}

kernel_running <- function() !is.null(kernel_state$handle)

open_widget <- function(w) {
  if (!kernel_running() || !is.null(.subset2(w, ".comm"))) return(invisible(w))
  ensure_widget_targets()
  s <- widget_state(w)
  comm <- new_r_comm("jupyter.widget")
  comm$open(widget_json(list(state = s$state, buffer_paths = s$buffer_paths)),
            metadata = list(version = widget_protocol_version), buffers = s$buffers)
  w$.comm <- comm
  w$.model_id <- comm$id
  assign(comm$id, w, envir = live_widgets())
  comm$on_msg(function(data, buffers) widget_message(w, data, buffers))
  comm$on_close(function() forget_widget(w))
  invisible(w)
}

forget_widget <- function(w) {
  id <- .subset2(w, ".model_id")
  if (!is.null(id) && exists(id, envir = live_widgets(), inherits = FALSE)) {
    rm(list = id, envir = live_widgets())
  }
  invisible()
}

send_widget <- function(w, data, buffers = NULL) {
  comm <- .subset2(w, ".comm")
  if (is.null(comm) || !isTRUE(comm$is_open) || !kernel_running()) return(invisible(FALSE))
  comm$send(widget_json(data), buffers = buffers)
  invisible(TRUE)
}

send_state <- function(w, keys = NULL, method = "update") {
  s <- widget_state(w, keys)
  send_widget(w, list(method = method, state = s$state, buffer_paths = s$buffer_paths),
              s$buffers)
}

# Sets a trait as R code asks: the front end hears of it (unless it just
# said the same itself), then the observers run.
set_trait <- function(w, name, value) {
  value <- coerce_trait(w, name, value)
  validate <- .subset2(w, ".validate")
  if (!is.null(validate)) value <- validate(w, name, value)
  old <- .subset2(w, ".state")[[name]]
  if (identical(old, value)) return(invisible(w))
  w$.state[name] <- list(value)
  spec <- .subset2(w, ".traits")[[name]]
  lock <- .subset2(w, ".lock")
  if (spec$sync && !(name %in% names(lock) && identical(lock[[name]], value))) {
    send_state(w, name)
  }
  notify(w, name, old, value)
  invisible(w)
}

# Runs the observers of `name`. Each runs guarded: one that fails is
# reported and the others still run.
notify <- function(w, name, old, new) {
  for (o in .subset2(w, ".observers")) {
    if (!(name %in% o$names || "*" %in% o$names)) next
    change <- list(name = name, old = old, new = new, owner = w, type = "change")
    run_callback(function() o$handler(change), w, "an observer")
  }
  derived <- .subset2(w, ".derived")
  if (!is.null(derived)) derived(w, name, old, new)
  invisible()
}

# One message from the front end on a widget's comm.
widget_message <- function(w, data, buffers) {
  method <- data$method
  if (!is.character(method) || length(method) != 1L) return(invisible())
  switch(method,
    update = ,
    echo_update = receive_update(w, data, buffers),
    request_state = send_state(w),
    custom = {
      for (handler in .subset2(w, ".handlers")) {
        run_callback(function() call_custom(handler, w, data$content, buffers), w,
                     "a message handler")
      }
    },
    invisible())
  invisible()
}

call_custom <- function(handler, w, content, buffers) {
  n <- length(formals(handler))
  if (n >= 3L || "..." %in% names(formals(handler))) handler(w, content, buffers)
  else if (n == 2L) handler(w, content)
  else handler(content)
}

# An update from the front end: echoed at once (its parent is the update,
# so the sender knows its own), then set here, its observers running with
# those traits locked, so that what they leave unchanged is not sent back.
receive_update <- function(w, data, buffers) {
  state <- data$state
  if (!is.list(state) || !length(state)) return(invisible())
  state <- put_buffers(state, data$buffer_paths, buffers)
  traits <- .subset2(w, ".traits")
  known <- intersect(names(state), names(traits))
  echoed <- Filter(function(name) traits[[name]]$echo, known)
  if (identical(data$method, "update") && length(echoed)) {
    echo <- widget_state_from(w, state[echoed])
    send_widget(w, list(method = "echo_update", state = echo$state,
                        buffer_paths = echo$buffer_paths), echo$buffers)
  }
  values <- list()
  for (name in known) {
    values[name] <- list(tryCatch(coerce_trait(w, name, from_json_trait(traits[[name]]$kind,
                                                                        state[[name]])),
                                  error = function(e) structure(list(e), class = "bad")))
  }
  values <- values[!vapply(values, inherits, NA, "bad")]
  w$.lock <- values
  on.exit(w$.lock <- list())
  for (name in names(values)) set_trait(w, name, values[[name]])
  invisible()
}

# What the front end sent for some traits, in the form they go out in.
widget_state_from <- function(w, values) {
  shadow <- new.env(parent = emptyenv())
  shadow$.traits <- .subset2(w, ".traits")
  shadow$.state <- list()
  traits <- .subset2(w, ".traits")
  for (name in names(values)) {
    shadow$.state[name] <- list(tryCatch(
      coerce_trait(w, name, from_json_trait(traits[[name]]$kind, values[[name]])),
      error = function(e) NULL))
  }
  widget_state(shadow, names(values))
}

from_json_trait <- function(kind, value) {
  widget_of <- function(ref) {
    if (!is.character(ref) || length(ref) != 1L || !startsWith(ref, "IPY_MODEL_")) return(NULL)
    get0(substring(ref, 11L), envir = live_widgets(), inherits = FALSE)
  }
  switch(kind,
    widget = widget_of(value),
    widgets = Filter(Negate(is.null), lapply(as.list(value), widget_of)),
    link = if (length(value) == 2L) list(widget_of(value[[1]]), value[[2]]) else value,
    outputs = if (is.null(value)) list() else value,
    value)
}

# Puts the binary buffers of a message where its paths say.
put_buffers <- function(state, paths, buffers) {
  if (!length(paths) || !length(buffers)) return(state)
  for (i in seq_len(min(length(paths), length(buffers)))) {
    # each path arrives as JSON text (comm data has arrays of arrays so)
    path <- paths[[i]]
    path <- if (is.character(path)) {
      tryCatch(jsonlite::fromJSON(path, simplifyVector = FALSE), error = function(e) list())
    } else {
      as.list(path)
    }
    if (!length(path)) next
    state <- tryCatch(put_at(state, path, buffers[[i]]), error = function(e) state)
  }
  state
}

put_at <- function(x, path, value) {
  key <- path[[1]]
  if (is.numeric(key)) key <- key + 1L
  if (length(path) == 1L) {
    x[[key]] <- value
    return(x)
  }
  x[[key]] <- put_at(if (is.null(x[[key]])) list() else x[[key]], path[-1L], value)
  x
}

# A callback of a widget: its output goes where the request that ran it
# sends output (the cell waiting, an Output widget's capture), its error is
# reported there, plots drawn go out with it, and the kernel goes on.
run_callback <- function(f, w, what) in_waiting_cell(function() {
  widget_registry$callbacks <- widget_registry$callbacks + 1L
  on.exit(widget_registry$callbacks <- widget_registry$callbacks - 1L)
  tryCatch(withCallingHandlers(f(), warning = function(wn) {
    notebook_note("Warning in ", what, " of ", class(w)[[1]], ": ", conditionMessage(wn))
    invokeRestart("muffleWarning")
  }), error = function(e) {
    text <- paste0("Error in ", what, " of ", class(w)[[1]], ": ", conditionMessage(e))
    if (kernel_running()) {
      process_log(text)
      tryCatch(publish_message("stream", list(name = "stderr", text = paste0(text, "\n"))),
               error = function(e) NULL)
    } else {
      message(text)
    }
  })
  # between cells, what the callback drew goes out with its request
  if (kernel_running() && !isTRUE(kernel_state$evaluating_cell) && recording_open()) {
    report_plot_failure(finish_plots())
  }
  invisible()
})

# -- the control target and the targets' set-up

ensure_widget_targets <- function() {
  if (isTRUE(widget_registry$targets) || !kernel_running()) return(invisible())
  manager <- comm_manager()
  manager$register_target("jupyter.widget.control", function(comm, data) {
    comm$on_msg(function(msg) {
      if (identical(msg$method, "request_states")) send_all_states(comm)
    })
  })
  widget_registry$targets <- TRUE
  invisible()
}

# Every live widget's full state in one message, its binary traits as
# buffers under [model id, "state", trait].
send_all_states <- function(comm) {
  states <- list()
  paths <- list()
  buffers <- list()
  for (id in sort(ls(live_widgets(), all.names = TRUE))) {
    w <- get(id, envir = live_widgets())
    s <- widget_state(w, prefix = list(id, "state"))
    st <- .subset2(w, ".state")
    states[[id]] <- list(model_name = st[["_model_name"]], model_module = st[["_model_module"]],
                         model_module_version = st[["_model_module_version"]],
                         state = s$state)
    paths <- c(paths, s$buffer_paths)
    buffers <- c(buffers, s$buffers)
  }
  if (!length(states)) states <- structure(list(), names = character())
  comm$send(widget_json(list(method = "update_states", states = states,
                             buffer_paths = paths)), buffers = buffers)
}

# -- what R code sees

#' @export
`$.Widget` <- function(x, name) {
  state <- .subset2(x, ".state")
  if (name %in% names(.subset2(x, ".traits"))) return(state[[name]])
  getter <- .subset2(x, ".getters")[[name]]
  if (!is.null(getter)) return(getter(x))
  switch(name,
    model_id = .subset2(x, ".model_id"),
    comm = .subset2(x, ".comm"),
    keys = names(.subset2(x, ".traits")),
    send = function(content, buffers = NULL) {
      send_widget(x, list(method = "custom", content = content), buffers)
    },
    close = function() close_widget(x),
    get_state = function() {
      s <- widget_state(x)
      s$state
    },
    .subset2(x, name))
}

#' @export
`$<-.Widget` <- function(x, name, value) {
  # the widget's own bookkeeping
  if (startsWith(name, ".")) {
    assign(name, value, envir = x)
    return(x)
  }
  setter <- .subset2(x, ".setters")[[name]]
  if (!is.null(setter)) {
    setter(x, value)
    return(x)
  }
  if (!(name %in% names(.subset2(x, ".traits")))) {
    stop("a ", class(x)[[1]], " has no trait '", name, "'", call. = FALSE)
  }
  set_trait(x, name, value)
  x
}

#' @export
`[[.Widget` <- function(x, i) `$.Widget`(x, i)

#' @export
`[[<-.Widget` <- function(x, i, value) `$<-.Widget`(x, i, value)

#' @export
names.Widget <- function(x) names(.subset2(x, ".traits"))

close_widget <- function(w) {
  comm <- .subset2(w, ".comm")
  forget_widget(w)
  if (!is.null(comm) && isTRUE(comm$is_open)) comm$close()
  invisible(w)
}

#' Watch and react to widgets
#'
#' `observe(w, names, handler)` runs `handler(change)` whenever one of the
#' traits `names` of widget `w` changes, whether R code or the front end
#' changed it; `change` is a list with `name`, `old`, `new`, `owner` (the
#' widget) and `type` ("change"). `names = "*"` observes every trait.
#' `unobserve()` removes the handler again (all of them when `handler` is
#' `NULL`). `on_click(button, handler)` runs `handler(button)` when the
#' button is clicked; `on_submit(text, handler)` when Enter is pressed in a
#' `Text`; `on_msg(w, handler)` runs `handler(widget, content, buffers)` for
#' each custom message the front end sends (`w$send(content)` sends one the
#' other way).
#'
#' Handlers run in R between requests, or while a cell waits in
#' [poll_widgets()]; an error in one is reported in the output of the
#' request that ran it and the kernel goes on.
#'
#' @param w,button,text A widget.
#' @param names Trait names.
#' @param handler A function.
#' @return The widget, invisibly.
#' @examples
#' s <- IntSlider(value = 3)
#' observe(s, "value", function(change) cat("now", change$new, "\n"))
#' s$value <- 4
#' @export
observe <- function(w, names = "value", handler) {
  check_widget(w)
  if (!is.function(handler)) stop("handler must be a function", call. = FALSE)
  w$.observers[[length(.subset2(w, ".observers")) + 1L]] <- list(names = names, handler = handler)
  invisible(w)
}

#' @rdname observe
#' @export
unobserve <- function(w, names = "value", handler = NULL) {
  check_widget(w)
  keep <- Filter(function(o) {
    !(identical(o$names, names) && (is.null(handler) || identical(o$handler, handler)))
  }, .subset2(w, ".observers"))
  w$.observers <- keep
  invisible(w)
}

#' @rdname observe
#' @export
on_msg <- function(w, handler) {
  check_widget(w)
  if (!is.function(handler)) stop("handler must be a function", call. = FALSE)
  w$.handlers[[length(.subset2(w, ".handlers")) + 1L]] <- handler
  invisible(w)
}

on_event <- function(w, event, handler) {
  force(handler)
  on_msg(w, function(widget, content, buffers) {
    if (identical(content$event, event)) {
      if (length(formals(handler)) >= 1L) handler(widget) else handler()
    }
  })
}

#' @rdname observe
#' @export
on_click <- function(button, handler) {
  if (!inherits(button, "Button")) stop("on_click() takes a Button", call. = FALSE)
  on_event(button, "click", handler)
}

#' @rdname observe
#' @export
on_submit <- function(text, handler) {
  if (!inherits(text, "Text")) stop("on_submit() takes a Text", call. = FALSE)
  on_event(text, "submit", handler)
}

check_widget <- function(w) {
  if (!inherits(w, "Widget")) stop("not a widget", call. = FALSE)
}

# The forms a widget is shown in: the view for widget front ends, the text
# for the others.
widget_bundle <- function(w) {
  text <- widget_text(w)
  id <- .subset2(w, ".model_id")
  if (is.null(id) || is.null(.subset2(w, ".state")[["_view_name"]])) {
    return(list("text/plain" = text))
  }
  bundle <- list("text/plain" = text)
  bundle[[widget_view_mime]] <- list(version_major = 2L, version_minor = 0L, model_id = id)
  bundle
}

widget_text <- function(w) {
  state <- .subset2(w, ".state")
  traits <- .subset2(w, ".traits")
  shown <- character()
  for (name in names(traits)) {
    if (startsWith(name, "_") || name %in% c("layout", "style")) next
    value <- state[[name]]
    if (identical(value, traits[[name]]$default)) next
    if (traits[[name]]$kind %in% c("widget", "widgets", "outputs", "bytes", "link")) next
    text <- if (is.character(value)) encodeString(value, quote = "\"") else format(value)
    shown <- c(shown, paste0(name, "=", paste(text, collapse = ", ")))
  }
  text <- paste0(class(w)[[1]], "(", paste(shown, collapse = ", "), ")")
  if (nchar(text) > 110L) text <- paste0(substr(text, 1L, 110L), "\u2026")
  text
}

#' @export
print.Widget <- function(x, ...) {
  if (kernel_running() && streams_on_top()) {
    display(x)
  } else {
    cat(widget_text(x), "\n", sep = "")
  }
  invisible(x)
}

#' @export
format.Widget <- function(x, ...) widget_text(x)
