# Rich representations of values for execute results and displays.

default_mimetypes <- c("text/plain", "text/html", "text/markdown", "text/latex")

# Classes whose printing shows them by itself rather than producing text: a
# plot draws its pages; help pages, search results and package listings go to
# the front end's pager (help.R). They are printed, not made into bundles.
plot_classes <- c("ggplot", "trellis", "recordedplot", "gtable", "grob",
                  "help_files_with_topic", "hsearch", "packageInfo", "libraryIQR")

repr_for <- function(mimetype) {
  switch(mimetype,
         "text/plain" = repr::repr_text,
         "text/html" = repr::repr_html,
         "text/markdown" = repr::repr_markdown,
         "text/latex" = repr::repr_latex,
         repr::mime2repr[[mimetype]])
}

# The forms a visible value goes out in, the first setting found winning:
# - options(jupyter.rich_display = FALSE), as under IRkernel: text/plain
#   alone, whatever else is set;
# - options(corvane.mimetypes), the kernel's own;
# - options(jupyter.display_mimetypes), IRkernel's (IRdisplay sets it to all
#   the forms repr knows when it loads), text/plain always added;
# - else the text forms and every other form of repr's for which the value's
#   class has a method of its own (a plotly or vega-lite spec, GeoJSON), as
#   IRkernel shows them by default.
result_mimetypes <- function() {
  if (isFALSE(getOption("jupyter.rich_display"))) return("text/plain")
  own <- getOption("corvane.mimetypes")
  if (!is.null(own)) return(own)
  asked <- getOption("jupyter.display_mimetypes")
  if (!is.null(asked)) {
    asked <- tryCatch(as.character(unlist(asked)), error = function(e) character())
    return(union("text/plain", asked[!is.na(asked)]))
  }
  c(default_mimetypes, extra_mimetypes)
}

# repr's forms beyond text that IRdisplay asks for by default, images among
# them: a value whose class has repr's method for one (a picture object of
# some package) goes out in it. Plots never come here: they are drawn as
# pages.
extra_mimetypes <- c("application/json", "application/javascript", "application/geo+json",
                     "application/vdom.v1+json", "application/vnd.plotly.v1+json",
                     "application/vnd.vegalite.v2+json", "application/vnd.vega.v4+json",
                     "application/pdf", "image/png", "image/jpeg", "image/svg+xml")

# Whether the value's class has repr's method for `mimetype` other than the
# default one, which gives nothing for any form beyond text: most values
# have none, and asking repr for each form of each of them would cost more
# than the value's text. NA for a form repr does not know.
has_repr_method <- function(value, mimetype) {
  fn <- repr::mime2repr[[mimetype]]
  if (is.null(fn)) return(NA)
  generic <- repr_generic(fn)
  if (is.null(generic)) return(TRUE)
  repr_env <- asNamespace("repr")
  for (cls in class(value)) {
    if (!is.null(utils::getS3method(generic, cls, optional = TRUE, envir = repr_env))) {
      return(TRUE)
    }
  }
  FALSE
}

# The generic a function of repr::mime2repr dispatches to (their bodies are
# UseMethod("repr_...", obj)); NULL when it is some other function.
repr_generic <- function(fn) {
  b <- body(fn)
  if (is.call(b) && identical(b[[1]], as.name("UseMethod")) && is.character(b[[2]])) b[[2]]
  else NULL
}

# A named list mimetype -> text (JSON forms: JSON text, parsed when sent;
# binary forms: raw vectors). "text/plain" is always present: it is what a
# console front end shows and what is left when no richer form exists. A
# failing rich form is dropped (after `on_error`, when given, has had its
# error), a failing plain form is the value's own error and propagates.
mime_bundle <- function(value, mimetypes = result_mimetypes(), on_error = NULL) {
  if (inherits(value, "Widget")) return(widget_bundle(value))
  if (is_plain_scalar(value)) {
    return(scalar_bundle(value, intersect(mimetypes, default_mimetypes)))
  }
  plain <- utf8_text(paste(plain_text(value), collapse = "\n"))
  bundle <- list("text/plain" = plain)
  if (is_long_list(value)) return(bundle)
  tables <- table_forms(value, intersect(mimetypes, names(table_writers)))
  for (mimetype in names(tables)) bundle[[mimetype]] <- tables[[mimetype]]
  for (mimetype in setdiff(mimetypes, c("text/plain", names(tables)))) {
    if (!mimetype %in% default_mimetypes && !isTRUE(has_repr_method(value, mimetype))) next
    fn <- repr_for(mimetype)
    if (is.null(fn)) next
    form <- tryCatch(fn(value), error = function(e) {
      if (is.function(on_error)) on_error(e)
      NULL
    })
    if (is.null(form) || length(form) == 0L) next
    if (is.raw(form)) {
      bundle[[mimetype]] <- form
    } else if (is.character(form)) {
      bundle[[mimetype]] <- utf8_text(paste(form, collapse = "\n"))
    }
  }
  bundle
}

# A single number, logical or complex value without attributes: the commonest
# result of all (`1 + 1`, `mean(x)`, `nrow(df)`). Its forms are written here,
# the same text that print() and repr give, because loading repr pulls in
# several packages (pillar, vctrs, rlang, cli: megabytes of R objects and a
# slow first result) and its three calls would be most of a short request.
# NA is left to repr, which marks it up.
is_plain_scalar <- function(value) {
  typeof(value) %in% c("logical", "integer", "double", "complex") &&
    length(value) == 1L && is.null(attributes(value)) && !is.na(value)
}

scalar_bundle <- function(value, mimetypes) {
  bundle <- list("text/plain" = paste0("[1] ", number_text(value)))
  rich <- setdiff(mimetypes, "text/plain")
  if (length(rich)) {
    text <- number_text(value, digits = 15L)
    for (mimetype in rich) bundle[[mimetype]] <- text
  }
  bundle
}

# format() of a plain number: R's own formatting, which format() reaches
# through its method and argument matching at several times the cost of the
# formatting itself. `digits` NULL is options(digits), as for format().
number_text <- function(value, digits = NULL) {
  .Call(`_CorvaneKernel_number_text`, value, digits)
}

# The text form is what print() shows, as the console would, but bounded as
# repr bounds the rich forms: a value's text must cost what its shown part
# costs, not what the whole value costs (a 1e5-row data frame printed whole is
# megabytes and seconds). Tables beyond repr.matrix.max.rows or
# repr.matrix.max.cols show their first and last rows and columns; vectors
# and lists show their first repr.vector.max.items elements, with R's own
# note of what was left out.
#
# Some print() methods show the value elsewhere and print nothing, or build
# the value (an htmlwidget, an htmltools tag list, which may hold widgets
# whose building has side effects): repr's text of them is the text form, and
# the value is built once, for its HTML. A list of data sets (data()) goes to
# the pager; it is also an HTML table.
text_by_repr <- c("htmlwidget", "shiny.tag", "shiny.tag.list", "packageIQR")

plain_text <- function(value) {
  if (inherits(value, text_by_repr)) return(repr::repr_text(value))
  limits <- text_limits()
  if (is_plain_table(value)) {
    d <- dim(value)
    if (d[[1]] > limits$rows || d[[2]] > limits$cols) {
      return(truncated_table_text(value, limits$rows, limits$cols))
    }
  }
  # A value of two dimensions (a table, a matrix of a class of its own) is
  # shown whole up to repr's number of rows, however many columns it has.
  d <- dim(value)
  items <- limits$items
  if (length(d) == 2L && is.numeric(d)) {
    items <- max(items, min(limits$rows * max(1, d[[2]]), 99999))
  }
  capture_print(value, max_print = items)
}

# repr's rich forms of a list show every element, at a cost that grows with
# its length (seconds for 1e5 elements); such a list shows as text alone.
is_long_list <- function(value) {
  is.list(value) && is.null(oldClass(value)) && length(value) > text_limits()$items
}

limit_option <- function(name, default) {
  value <- suppressWarnings(as.integer(getOption(name, default))[1])
  if (length(value) != 1L || is.na(value) || value < 1L) default else value
}

text_limits <- function() {
  list(rows = limit_option("repr.matrix.max.rows", 60L),
       cols = limit_option("repr.matrix.max.cols", 20L),
       items = limit_option("repr.vector.max.items", 400L))
}

# Data frames that print.data.frame shows (a tibble or a data.table bounds
# its own printing) and matrices without a class of their own.
is_plain_table <- function(value) {
  if (is.data.frame(value)) {
    for (cls in class(value)) {
      if (!is.null(utils::getS3method("print", cls, optional = TRUE))) {
        return(identical(cls, "data.frame"))
      }
    }
    return(FALSE)
  }
  is.matrix(value) && is.null(oldClass(value)) && is.atomic(value)
}

# The first and last halves of the rows and columns, as repr keeps them, with
# a row and a column of ellipses between; row and column labels are those of
# the whole table.
truncated_table_text <- function(value, max_rows, max_cols) {
  keep <- function(n, max) {
    if (n <= max) return(list(head = seq_len(n), tail = integer(), cut = FALSE))
    head <- ceiling(max / 2)
    list(head = seq_len(head), tail = seq.int(n - (max - head) + 1L, length.out = max - head),
         cut = TRUE)
  }
  rows <- keep(nrow(value), max_rows)
  cols <- keep(ncol(value), max_cols)
  row_index <- c(rows$head, rows$tail)
  col_index <- c(cols$head, cols$tail)
  part <- value[row_index, col_index, drop = FALSE]
  if (is.data.frame(part)) {
    text <- as.matrix(format.data.frame(part, na.encode = FALSE))
    row_labels <- row.names(part)
    col_labels <- names(part)
  } else {
    text <- matrix(vapply(seq_len(ncol(part)), function(j) {
      column <- part[, j]
      if (is.character(column)) encodeString(column, quote = "\"", na.encode = FALSE)
      else format(column)
    }, character(nrow(part))), nrow = nrow(part))
    row_labels <- rownames(value)[row_index]
    if (is.null(row_labels)) row_labels <- paste0("[", row_index, ",]")
    col_labels <- colnames(value)[col_index]
    if (is.null(col_labels)) col_labels <- paste0("[,", col_index, "]")
  }
  dimnames(text) <- NULL
  vertical <- "\u22ee"
  horizontal <- "\u22ef"
  if (cols$cut) {
    h <- length(cols$head)
    text <- cbind(text[, seq_len(h), drop = FALSE], horizontal,
                  text[, h + seq_along(cols$tail), drop = FALSE])
    col_labels <- c(col_labels[seq_len(h)], horizontal, col_labels[h + seq_along(cols$tail)])
  }
  if (rows$cut) {
    h <- length(rows$head)
    filler <- rep(vertical, ncol(text))
    if (cols$cut) filler[length(cols$head) + 1L] <- "\u22f1"
    text <- rbind(text[seq_len(h), , drop = FALSE], filler,
                  text[h + seq_along(rows$tail), , drop = FALSE])
    row_labels <- c(row_labels[seq_len(h)], vertical, row_labels[h + seq_along(rows$tail)])
  }
  dimnames(text) <- list(row_labels, col_labels)
  capture_print(text, quote = FALSE, right = TRUE)
}

# print(value) as lines of text, at most `max_print` entries of it (R's
# max.print, lowered for the call only; a lower setting of the user's
# stays). When the print method fails part way, what it printed so far is
# written out before the error goes on, as the console would have shown it.
capture_print <- function(value, ..., max_print = NULL) {
  lines <- character()
  con <- textConnection("lines", "w", local = TRUE)
  sink(con)
  done <- FALSE
  old <- NULL
  on.exit({
    if (!is.null(old)) options(old)
    sink()
    close(con)
    if (!done && length(lines)) cat(paste0(lines, "\n"), sep = "")
  })
  if (!is.null(max_print)) {
    user <- suppressWarnings(as.integer(getOption("max.print", 99999L))[1])
    if (length(user) != 1L || is.na(user) || user > max_print) {
      old <- options(max.print = max_print)
    }
  }
  print(value, ...)
  done <- TRUE
  if (!is.null(old)) options(old)
  old <- NULL
  sink()
  close(con)
  on.exit()
  lines
}

# Per-MIME metadata that a value's forms need.
bundle_metadata <- function(value, bundle) isolate_page(bundle)

# HTML that is a whole document: repr gives an htmlwidget so, as a page with
# its scripts and styles inlined.
is_html_page <- function(html) {
  # the fixed look first: most HTML is no page, and a number has no tag at all
  is.character(html) && any(grepl("<", html, fixed = TRUE)) &&
    any(grepl("<html\\b", html, ignore.case = TRUE, perl = TRUE))
}

# A page is marked "isolated", as IRdisplay marks it: Notebook and
# JupyterLab then show it in an iframe of its own, where its scripts run and
# its styles cannot clash with the notebook's. A setting the caller made
# stays.
isolate_page <- function(data, metadata = NULL) {
  if (!is_html_page(data[["text/html"]])) return(metadata)
  if (is.null(metadata)) metadata <- list()
  own <- metadata[["text/html"]]
  if (!is.null(own) && !is.list(own)) return(metadata)
  if (is.null(own$isolated)) {
    own$isolated <- TRUE
    metadata[["text/html"]] <- own
  }
  metadata
}

# A page goes out as an iframe that holds it (srcdoc), which renders
# wherever the notebook goes: live, Notebook and JupyterLab show the frame
# as they would have framed an "isolated" page, and nbconvert's templates
# keep it, where its lab template would inline an isolated page into the
# export, scripts and styles breaking it. A page the caller marked isolated
# FALSE stays inline; with options(corvane.html.frame = FALSE) the page goes
# out marked isolated, for the front end to frame. Returns the display's
# data and metadata.
frame_page <- function(data, metadata = NULL) {
  html <- data[["text/html"]]
  unchanged <- list(data = data, metadata = metadata)
  if (!is_html_page(html)) return(unchanged)
  own <- metadata[["text/html"]]
  if (!is.null(own) && !is.list(own)) return(unchanged)
  if (isFALSE(own$isolated)) return(unchanged)
  if (isFALSE(getOption("corvane.html.frame"))) {
    return(list(data = data, metadata = isolate_page(data, metadata)))
  }
  data[["text/html"]] <- page_frame(paste(html, collapse = "\n"))
  own$isolated <- NULL
  if (length(own)) metadata[["text/html"]] <- own else metadata[["text/html"]] <- NULL
  list(data = data, metadata = metadata)
}

# The height a framed page starts at, in CSS pixels; once the page has loaded
# the frame takes the height of what the page holds (a widget that fills
# its window keeps this one).
page_frame_height <- 420L

page_frame <- function(page) {
  page <- gsub("&", "&amp;", page, fixed = TRUE)
  page <- gsub("\"", "&quot;", page, fixed = TRUE)
  paste0("<iframe srcdoc=\"", page, "\" style=\"width: 100%; height: ", page_frame_height,
         "px; border: none;\" onload=\"var d = this.contentDocument; if (d &amp;&amp; ",
         "d.documentElement) this.style.height = ",
         "Math.max(d.documentElement.offsetHeight, 50) + 'px';\"></iframe>")
}

# The options through which code written for Jupyter's R kernels (IRdisplay,
# repr, packages that test jupyter.in_kernel) finds the front end.
setup_display <- function() {
  options(jupyter.in_kernel = TRUE,
          jupyter.clear_output_func = clear_output)
  install_help()
  install_app_viewers()
  # R's console sets .Last.value through the symbol itself; from R code the
  # binding must be unlocked first, or every assignment fails.
  if (bindingIsLocked(".Last.value", baseenv())) {
    (get("unlockBinding", baseenv()))(".Last.value", baseenv())
  }
  invisible()
}

# IRdisplay::clear_output().
clear_output <- function(wait = TRUE) {
  publish_message("clear_output", list(wait = isTRUE(wait)))
  invisible()
}

# The first rich value of a session would wait for repr and the packages it
# imports (pillar, vctrs, rlang, cli...: a third of a second or more), and
# the first plot for the raster device and the fonts. They are loaded at
# start-up, before the kernel's first answer (the main loop calls this
# before it waits): what a front end sends first is kernel_info, and a cell
# sent as soon as that is answered (nbconvert --execute, papermill) is shown
# at once. Interrupts wait until a step is done; a step that fails ends the
# warm-up, and the value or plot that needs it then loads it itself.
warm_up_display <- function() {
  none <- character()
  if (isFALSE(kernel_state$warm_up) || isTRUE(kernel_state$shutdown)) return(invisible(none))
  kernel_state$warm_up <- FALSE
  if (identical(result_mimetypes(), "text/plain")) return(invisible(none))
  for (step in warm_up_steps()) {
    failed <- tryCatch({
      suspendInterrupts(suppressMessages(step()))
      FALSE
    }, error = function(e) TRUE, interrupt = function(e) FALSE)
    if (failed) break
  }
  invisible(none)
}

# Loading each of repr's imports, those they import first; then one data
# frame made into a bundle, which reads in the functions that takes, and one
# small page rendered in the forms a plot goes out in.
warm_up_steps <- function() {
  load <- function(package) {
    force(package)
    function() loadNamespace(package)
  }
  steps <- lapply(c(load_order("repr"), load_order("ragg")), load)
  c(steps, list(function() mime_bundle(data.frame(x = 1:2, y = c("a", "b"))),
                warm_up_plot))
}

warm_up_plot <- function() {
  previous <- grDevices::dev.cur()
  grDevices::pdf(NULL)
  device <- grDevices::dev.cur()
  on.exit({
    if (device %in% grDevices::dev.list()) grDevices::dev.off(device)
    if (previous %in% grDevices::dev.list()) grDevices::dev.set(previous)
  })
  grDevices::dev.control("enable")
  graphics::plot.new()
  graphics::text(0.5, 0.5, "warm")
  page <- grDevices::recordPlot()
  grDevices::dev.off(device)
  s <- plot_settings()
  render_page(page, utils::modifyList(s, list(width = 1, height = 1)))
  invisible()
}

# `package` and the packages it needs that are not loaded yet, each after
# the ones it imports.
load_order <- function(package) {
  order <- character()
  seen <- loadedNamespaces()
  visit <- function(p) {
    if (p %in% seen) return()
    seen <<- c(seen, p)
    for (dependency in package_imports(p)) visit(dependency)
    order <<- c(order, p)
  }
  visit(package)
  order
}

package_imports <- function(package) {
  description <- system.file("DESCRIPTION", package = package)
  if (!nzchar(description)) return(character())
  fields <- read.dcf(description, fields = c("Depends", "Imports"))
  names <- trimws(sub("\\(.*", "", unlist(strsplit(fields[!is.na(fields)], ","))))
  setdiff(names[nzchar(names)], "R")
}

# The rich forms of a data frame or matrix, written here rather than by repr,
# in repr's layout (caption, column types, the first and last rows and
# columns with ellipses between): repr escapes its cells one by one, which
# makes each form of a shown table cost about 10 ms, three forms a cell.
# Columns of types other than the common atomic ones, and anything repr has
# its own method for, go to repr. Returns a named list, empty when repr is
# to write the forms.
table_forms <- function(value, mimetypes) {
  if (!length(mimetypes) || !is_plain_table(value)) return(list())
  own <- setdiff(class(value), c("data.frame", "matrix", "array"))
  if (length(own)) {
    repr_env <- asNamespace("repr")
    for (cls in own) {
      for (generic in c("repr_html", "repr_markdown", "repr_latex")) {
        if (!is.null(utils::getS3method(generic, cls, optional = TRUE, envir = repr_env))) {
          return(list())
        }
      }
    }
  }
  d <- dim(value)
  if (d[[1]] == 0L || d[[2]] == 0L) return(list())
  limits <- text_limits()
  # repr's own limits must be ours, or the forms would differ from repr's
  if (limits$rows < 2L || limits$cols < 2L) return(list())
  frame <- is.data.frame(value)
  columns <- if (frame) value else NULL
  types <- if (frame) vapply(columns, column_type, "") else column_type(value)
  if (anyNA(types)) return(list())
  keep <- function(n, max) {
    if (n <= max) return(list(head = seq_len(n), tail = integer(), cut = FALSE))
    head <- (max + 1L) %/% 2L
    list(head = seq_len(head), tail = seq.int(n - (max - head) + 1L, n), cut = TRUE)
  }
  rows <- keep(d[[1]], limits$rows)
  cols <- keep(d[[2]], limits$cols)
  # cells formatted as repr does: each column on its own, head and tail apart
  cell_text <- function(rows_part, cols_part) {
    out <- matrix("", length(rows_part), length(cols_part))
    for (j in seq_along(cols_part)) {
      column <- if (frame) value[[cols_part[[j]]]][rows_part] else value[rows_part, cols_part[[j]]]
      if (length(rows_part)) out[, j] <- format(column)
    }
    out
  }
  block <- function(rows_part) {
    left <- cell_text(rows_part, cols$head)
    if (!cols$cut) return(left)
    cbind(left, "\u22ef", cell_text(rows_part, cols$tail))
  }
  cells <- block(rows$head)
  if (rows$cut) {
    filler <- rep("\u22ee", ncol(cells))
    if (cols$cut) filler[length(cols$head) + 1L] <- "\u22f1"
    cells <- rbind(cells, filler, block(rows$tail))
  }
  col_index <- c(cols$head, cols$tail)
  names_of <- function(index) {
    n <- if (frame) names(value) else colnames(value)
    if (is.null(n)) NULL else n[index]
  }
  col_names <- names_of(cols$head)
  if (!is.null(col_names) && cols$cut) col_names <- c(col_names, "\u22ef", names_of(cols$tail))
  col_types <- NULL
  if (frame) {
    col_types <- paste0("<", types[cols$head], ">")
    if (cols$cut) col_types <- c(col_types, "\u22ef", paste0("<", types[cols$tail], ">"))
  }
  row_names <- NULL
  has_row_names <- if (frame) .row_names_info(value) > 0L else !is.null(rownames(value))
  if (has_row_names) {
    all_names <- if (frame) row.names(value) else rownames(value)
    row_names <- all_names[rows$head]
    if (rows$cut) row_names <- c(row_names, "\u22ee", all_names[rows$tail])
  }
  caption <- if (frame) sprintf("A data.frame: %d \u00d7 %d", d[[1]], d[[2]])
             else sprintf("A matrix: %d \u00d7 %d of type %s", d[[1]], d[[2]], types)
  table <- list(caption = caption, cells = cells, names = col_names, types = col_types,
                rows = row_names)
  out <- list()
  for (mimetype in mimetypes) out[[mimetype]] <- utf8_text(table_writers[[mimetype]](table))
  out
}

# repr's abbreviation of a column's type, NA for a type left to repr.
column_type <- function(column) {
  cls <- oldClass(column)
  if (is.null(cls)) {
    if (!is.null(attributes(column)) && !is.matrix(column)) return(NA_character_)
    return(switch(typeof(column), integer = "int", double = "dbl", character = "chr",
                  logical = "lgl", complex = "cpl", NA_character_))
  }
  if (identical(cls, "factor")) return("fct")
  if (identical(cls, c("ordered", "factor"))) return("ord")
  if (identical(cls, "Date")) return("date")
  NA_character_
}

latex_escape <- function(text) {
  text <- gsub("\\", "\001", text, fixed = TRUE)
  text <- gsub("([&%$#_{}])", "\\\\\\1", text)
  text <- gsub("~", "\002", text, fixed = TRUE)
  text <- gsub("^", "\003", text, fixed = TRUE)
  text <- gsub("\001", "\\textbackslash{}", text, fixed = TRUE)
  text <- gsub("\002", "\\textasciitilde{}", text, fixed = TRUE)
  gsub("\003", "\\textasciicircum{}", text, fixed = TRUE)
}

# repr escapes a table's cells a row at a time, and only a row that holds an
# HTML special character: then the cells of that row with two spaces in a
# row (padding, most often) are wrapped in a span that keeps the spaces. The
# column names are one such row, each row name another.
html_escape_row <- function(text) {
  if (!any(grepl("[&<>]", text))) return(text)
  text <- html_escape(text)
  spaced <- grepl("  ", text, fixed = TRUE)
  text[spaced] <- paste0("<span style=white-space:pre-wrap>", text[spaced], "</span>")
  text
}

html_escape_rows <- function(cells) {
  special <- grepl("[&<>]", cells)
  if (!any(special)) return(cells)
  rows <- unique(row(cells)[special])
  cells[rows, ] <- t(apply(cells[rows, , drop = FALSE], 1L, html_escape_row))
  cells
}

write_html_table <- function(t) {
  cells <- html_escape_rows(t$cells)
  row_head <- if (is.null(t$rows)) "" else {
    paste0("<th scope=row>", vapply(t$rows, html_escape_row, ""), "</th>")
  }
  body <- paste0("\t<tr>", row_head,
                 do.call(paste0, c(as.data.frame(matrix(paste0("<td>", cells, "</td>"),
                                                        nrow(cells)), stringsAsFactors = FALSE))),
                 "</tr>")
  head_row <- function(labels) {
    paste0("\t<tr>", if (is.null(t$rows)) "" else "<th></th>",
           paste0("<th scope=col>", labels, "</th>", collapse = ""), "</tr>")
  }
  thead <- character()
  if (!is.null(t$names)) {
    thead <- c("<thead>", head_row(html_escape_row(t$names)),
               if (!is.null(t$types)) head_row(html_escape_row(t$types)), "</thead>")
  }
  paste0(paste(c("<table class=\"dataframe\">",
                 paste0("<caption>", html_escape(t$caption), "</caption>"),
                 thead, "<tbody>", body, "</tbody>", "</table>"), collapse = "\n"), "\n")
}

write_markdown_table <- function(t) {
  cells <- html_escape(t$cells)
  if (!is.null(t$rows)) cells <- cbind(html_escape(t$rows), cells)
  body <- paste0("| ", apply(cells, 1L, paste, collapse = " | "), " |")
  header <- character()
  if (!is.null(t$names)) {
    labels <- html_escape(t$names)
    if (!is.null(t$types)) labels <- paste(labels, html_escape(t$types))
    if (!is.null(t$rows)) labels <- c("<!--/-->", labels)
    header <- c(paste0("| ", paste(labels, collapse = " | "), " |"),
                paste0("|", paste(rep("---", length(labels)), collapse = "|"), "|"))
  }
  paste0("\n", paste(c(t$caption, "", header, body), collapse = "\n"), "\n\n")
}

write_latex_table <- function(t) {
  cells <- latex_escape(t$cells)
  spec <- paste0(if (!is.null(t$rows)) "r|" else "", strrep("l", ncol(cells)))
  if (!is.null(t$rows)) {
    body <- paste0("\t", apply(cbind(latex_escape(t$rows), cells), 1L, paste, collapse = " & "),
                   "\\\\")
  } else {
    body <- paste0("\t ", apply(cells, 1L, paste, collapse = " & "), "\\\\")
  }
  header <- character()
  line <- function(labels) {
    if (!is.null(t$rows)) labels <- c("", labels)
    paste0(" ", paste(labels, collapse = " & "), "\\\\")
  }
  if (!is.null(t$names)) {
    header <- c(line(latex_escape(t$names)),
                if (!is.null(t$types)) line(t$types), "\\hline")
  }
  paste0(paste(c(t$caption, paste0("\\begin{tabular}{", spec, "}"), header, body,
                 "\\end{tabular}"), collapse = "\n"), "\n")
}

table_writers <- list("text/html" = write_html_table, "text/markdown" = write_markdown_table,
                      "text/latex" = write_latex_table)
