# The widgets themselves, with ipywidgets' names, traits and defaults, so
# that its documentation carries over: each constructor takes trait values
# by name.

layout_properties <- c(
  "align_content", "align_items", "align_self", "border_bottom", "border_left",
  "border_right", "border_top", "bottom", "display", "flex", "flex_flow", "grid_area",
  "grid_auto_columns", "grid_auto_flow", "grid_auto_rows", "grid_column", "grid_gap",
  "grid_row", "grid_template_areas", "grid_template_columns", "grid_template_rows", "height",
  "justify_content", "justify_items", "left", "margin", "max_height", "max_width",
  "min_height", "min_width", "object_fit", "object_position", "order", "overflow", "padding",
  "right", "top", "visibility", "width")

nullable_strings <- function(names) {
  traits <- lapply(names, function(n) trait("str", NULL, null = TRUE))
  names(traits) <- names
  traits
}

#' Widgets
#'
#' Sliders, text boxes, buttons, boxes and the rest of the standard Jupyter
#' widgets, as ipywidgets names them: each takes its traits by name (those
#' of ipywidgets, with the same defaults) and shows where the cell's output
#' is when it is the cell's value or given to [display()]. Traits are read
#' and set as `w$value`; setting one updates every view of the widget at
#' once. See [observe()] for reacting to changes and [interact()] for
#' controls made from a function's arguments.
#'
#' `Dropdown(options)` takes a vector or list of choices (the names, if
#' any, are the labels shown); `w$value`, `w$label` and `w$index` (0-based,
#' as in ipywidgets) say which is chosen. `HBox()`/`VBox()` lay out their
#' `children`, a list of widgets. `Layout()` is the CSS layout every widget
#' has as `w$layout` (`w$layout$width <- "300px"`). `jslink(a, b)` keeps two
#' traits equal in the front end, without a round trip through R, each given
#' as `list(widget, "trait")`.
#'
#' `Image(value = bytes)` shows an image from its raw bytes (PNG unless
#' `format` says otherwise), sent as a binary buffer.
#'
#' @param ... Trait values by name (`value`, `min`, `max`, `description`...).
#' @param options The choices of a `Dropdown`.
#' @param children The widgets in a box.
#' @param source,target `list(widget, "trait name")`.
#' @return A widget (an environment of class `"Widget"`).
#' @examples
#' s <- IntSlider(value = 5, min = 0, max = 10, description = "n")
#' s$value
#' s$value <- 7
#' b <- Button(description = "Go")
#' box <- HBox(list(s, b))
#' @name widgets
NULL

#' @rdname widgets
#' @export
Layout <- function(...) {
  new_widget("Layout", c(widget_traits("LayoutModel", "LayoutView", base_module, dom = FALSE),
                         nullable_strings(layout_properties)), list(...))
}

style_widget <- function(class, model, traits) {
  function(...) {
    new_widget(class, c(widget_traits(model, "StyleView", controls_module, base_module,
                                      dom = FALSE), traits), list(...))
  }
}

description_style <- style_widget("DescriptionStyle", "DescriptionStyleModel",
                                  list(description_width = trait("str", "")))
slider_style <- style_widget("SliderStyle", "SliderStyleModel",
                             list(description_width = trait("str", ""),
                                  handle_color = trait("str", NULL, null = TRUE)))
button_style <- style_widget("ButtonStyle", "ButtonStyleModel", c(
  nullable_strings(c("button_color", "font_family", "font_size", "font_style", "font_variant",
                     "font_weight", "text_color", "text_decoration"))))
checkbox_style <- style_widget("CheckboxStyle", "CheckboxStyleModel",
                               list(background = trait("str", NULL, null = TRUE),
                                    description_width = trait("str", "")))
text_style <- style_widget("TextStyle", "TextStyleModel", c(
  list(description_width = trait("str", "")),
  nullable_strings(c("background", "font_size", "text_color"))))
label_style <- style_widget("LabelStyle", "LabelStyleModel", c(
  list(description_width = trait("str", "")),
  nullable_strings(c("background", "font_family", "font_size", "font_style", "font_variant",
                     "font_weight", "text_color", "text_decoration"))))
html_style <- style_widget("HTMLStyle", "HTMLStyleModel", c(
  list(description_width = trait("str", "")),
  nullable_strings(c("background", "font_size", "text_color"))))

# Traits of a widget with a description beside it.
described <- function(model, view, traits) {
  c(widget_traits(model, view), list(
    description = trait("str", ""),
    description_allow_html = trait("bool", FALSE),
    style = trait("widget")), traits)
}

slider_traits <- function(kind, value, step, format) {
  list(value = trait(kind, value), min = trait(kind, 0), max = trait(kind, 100),
       step = trait(kind, step), orientation = trait("str", "horizontal"),
       readout = trait("bool", TRUE), readout_format = trait("str", format),
       continuous_update = trait("bool", TRUE), disabled = trait("bool", FALSE),
       behavior = trait("str", "drag-tap"))
}

# A slider's value stays within its bounds, as in ipywidgets: a value set
# outside is moved to the nearest bound, and so is the value when a bound
# moves past it.
clamp_value <- function(w, name, value) {
  state <- .subset2(w, ".state")
  if (identical(name, "value") && !is.null(value)) {
    return(min(max(value, state$min), state$max))
  }
  value
}

clamp_after <- function(w, name, old, new) {
  if (name %in% c("min", "max")) set_trait(w, "value", .subset2(w, ".state")$value)
  invisible()
}

slider <- function(class, model, view, kind, step, format, values) {
  defaults <- slider_traits(kind, 0, step, format)
  if (kind == "int") {
    for (n in c("value", "min", "max", "step")) defaults[[n]]$default <- as.integer(defaults[[n]]$default)
  }
  w <- new_widget(class, described(model, view, defaults), values, style = slider_style,
                  open = FALSE)
  w$.validate <- clamp_value
  w$.derived <- clamp_after
  w$.state["value"] <- list(clamp_value(w, "value", w$.state$value))
  open_widget(w)
  w
}

#' @rdname widgets
#' @export
IntSlider <- function(...) {
  slider("IntSlider", "IntSliderModel", "IntSliderView", "int", 1L, "d", list(...))
}

#' @rdname widgets
#' @export
FloatSlider <- function(...) {
  slider("FloatSlider", "FloatSliderModel", "FloatSliderView", "num", 0.1, ".2f", list(...))
}

#' @rdname widgets
#' @export
Text <- function(...) {
  new_widget("Text", described("TextModel", "TextView", list(
    value = trait("str", ""), placeholder = trait("str", "\u200b"),
    continuous_update = trait("bool", TRUE), disabled = trait("bool", FALSE))),
    list(...), style = text_style)
}

#' @rdname widgets
#' @export
Checkbox <- function(...) {
  new_widget("Checkbox", described("CheckboxModel", "CheckboxView", list(
    value = trait("bool", FALSE), indent = trait("bool", TRUE),
    disabled = trait("bool", FALSE))), list(...), style = checkbox_style)
}

#' @rdname widgets
#' @export
Button <- function(...) {
  traits <- c(widget_traits("ButtonModel", "ButtonView"), list(
    description = trait("str", ""), disabled = trait("bool", FALSE),
    icon = trait("str", ""), button_style = trait("str", ""), style = trait("widget")))
  new_widget("Button", traits, list(...), style = button_style)
}

#' @rdname widgets
#' @export
Label <- function(...) {
  new_widget("Label", described("LabelModel", "LabelView", list(
    value = trait("str", ""), placeholder = trait("str", "\u200b"))),
    list(...), style = label_style)
}

#' @rdname widgets
#' @export
HTML <- function(...) {
  new_widget("HTML", described("HTMLModel", "HTMLView", list(
    value = trait("str", ""), placeholder = trait("str", "\u200b"))),
    list(...), style = html_style)
}

#' @rdname widgets
#' @export
Play <- function(...) {
  traits <- described("PlayModel", "PlayView", list(
    value = trait("int", 0L), min = trait("int", 0L), max = trait("int", 100L),
    step = trait("int", 1L), interval = trait("int", 100L), `repeat` = trait("bool", FALSE),
    playing = trait("bool", FALSE), show_repeat = trait("bool", TRUE),
    disabled = trait("bool", FALSE)))
  w <- new_widget("Play", traits, list(...), style = description_style, open = FALSE)
  w$.validate <- clamp_value
  w$.derived <- clamp_after
  w$.state["value"] <- list(clamp_value(w, "value", w$.state$value))
  open_widget(w)
  w
}

box <- function(class, children, values) {
  traits <- c(widget_traits(paste0(class, "Model"), paste0(class, "View")), list(
    children = trait("widgets", list()), box_style = trait("str", "")))
  new_widget(class, traits, c(list(children = children), values))
}

#' @rdname widgets
#' @export
HBox <- function(children = list(), ...) box("HBox", children, list(...))

#' @rdname widgets
#' @export
VBox <- function(children = list(), ...) box("VBox", children, list(...))

#' @rdname widgets
#' @export
Dropdown <- function(options = character(), ...) {
  values <- list(...)
  chosen <- values$value
  values$value <- NULL
  has_label <- !is.null(values$label)
  label <- values$label
  values$label <- NULL
  traits <- described("DropdownModel", "DropdownView", list(
    `_options_labels` = trait("strs", character()), index = trait("int", NULL, null = TRUE),
    disabled = trait("bool", FALSE)))
  w <- new_widget("Dropdown", traits, values, style = description_style, open = FALSE)
  w$.options <- list()
  w$.getters <- list(
    options = function(x) .subset2(x, ".options"),
    value = function(x) option_at(x, .subset2(x, ".state")$index),
    label = function(x) {
      i <- .subset2(x, ".state")$index
      if (is.null(i)) NULL else .subset2(x, ".state")[["_options_labels"]][[i + 1L]]
    })
  w$.setters <- list(
    options = function(x, value) set_options(x, value),
    value = function(x, value) {
      i <- match_option(x, value)
      if (is.na(i)) stop("'", format(value), "' is not one of the options", call. = FALSE)
      set_trait(x, "index", i - 1L)
    },
    label = function(x, value) {
      i <- match(value, .subset2(x, ".state")[["_options_labels"]])
      if (is.na(i)) stop("'", value, "' is not one of the labels", call. = FALSE)
      set_trait(x, "index", i - 1L)
    })
  # an observer of "value" or "label" hears of a new index as well
  w$.derived <- function(x, name, old, new) {
    if (!identical(name, "index")) return(invisible())
    for (derived in c("value", "label")) {
      was <- if (is.null(old)) NULL else option_or_label(x, derived, old)
      now <- if (is.null(new)) NULL else option_or_label(x, derived, new)
      for (o in .subset2(x, ".observers")) {
        if (derived %in% o$names) {
          change <- list(name = derived, old = was, new = now, owner = x, type = "change")
          run_callback(function() o$handler(change), x, "an observer")
        }
      }
    }
  }
  set_options(w, options, notify = FALSE)
  if (!is.null(chosen)) {
    i <- match_option(w, chosen)
    if (is.na(i)) stop("'", format(chosen), "' is not one of the options", call. = FALSE)
    w$.state$index <- i - 1L
  } else if (has_label) {
    i <- match(label, w$.state[["_options_labels"]])
    if (!is.na(i)) w$.state$index <- i - 1L
  }
  open_widget(w)
  w
}

option_at <- function(w, index) {
  if (is.null(index)) return(NULL)
  options <- .subset2(w, ".options")
  if (index + 1L > length(options)) return(NULL)
  options[[index + 1L]]
}

option_or_label <- function(w, what, index) {
  if (what == "value") option_at(w, index)
  else .subset2(w, ".state")[["_options_labels"]][index + 1L]
}

match_option <- function(w, value) {
  for (i in seq_along(.subset2(w, ".options"))) {
    if (identical(.subset2(w, ".options")[[i]], value)) return(i)
  }
  # 5 finds 5L
  match(format(value), vapply(.subset2(w, ".options"), function(o) format(o)[1], ""))
}

set_options <- function(w, options, notify = TRUE) {
  labels <- names(options)
  options <- as.list(options)
  if (is.null(labels)) labels <- vapply(options, function(o) paste(format(o), collapse = " "), "")
  names(options) <- NULL
  assign(".options", options, envir = w)
  index <- if (length(options)) 0L else NULL
  if (notify) {
    set_trait(w, "_options_labels", labels)
    set_trait(w, "index", index)
  } else {
    w$.state[["_options_labels"]] <- enc2utf8(labels)
    w$.state["index"] <- list(index)
  }
  invisible(w)
}

#' @rdname widgets
#' @export
jslink <- function(source, target) {
  traits <- c(widget_traits("LinkModel", NULL, dom = FALSE), list(
    source = trait("link"), target = trait("link")))
  new_widget("Link", traits, list(source = source, target = target))
}

#' @rdname widgets
#' @export
Image <- function(...) {
  traits <- c(widget_traits("ImageModel", "ImageView"), list(
    value = trait("bytes", raw()), format = trait("str", "png"),
    width = trait("str", ""), height = trait("str", "")))
  new_widget("Image", traits, list(...))
}
