# Plots. A page is finished only once the next one starts or the cell ends,
# so cells draw on a recording device: a PDF device without output file
# (drawing on it costs next to nothing) with its display list on, whose page
# starts the kernel counts. Just before any new page can start (the plot.new
# and grid.newpage hooks) the open page is snapshotted; when the hook that
# follows sees that a page was started meanwhile, that snapshot was a finished
# page: it is replayed onto a device for each format asked for, and the forms
# go out as one display. At the end of the cell the last page follows the same
# road and the recording device is closed, so every page a cell draws is shown
# once and in order. Their state is `plot_state`, declared in session.R.

svg_mime <- "image/svg+xml"
plot_formats <- c(svg_mime, "image/png", "image/jpeg", "application/pdf")

# What a page is to a front end that shows text only, when it has no title.
plot_text <- "plot without title"

# The default size, in inches: what notebooks written for R kernels expect
# (and what repr itself sets on loading).
default_plot_width <- 7
default_plot_height <- 7

# The pixels per inch of the raster forms (the PNG beside each SVG page, and
# PNG or JPEG asked for): two pixels per CSS pixel of the size the page is
# shown at (72 per inch), sharp on a screen of a device pixel ratio of 2
# wherever the PNG is what is shown (a notebook not trusted, a PDF export).
# repr.plot.res or corvane.plot.res set by the user changes the pixels,
# never the size shown.
raster_res <- 144

# The heaviest SVG document, in bytes, shown as SVG; a heavier page (a
# scatter plot of many thousand points, say) is shown as PNG instead, which
# the browser draws at once and which costs the same whatever the page holds.
default_svg_limit <- 1e6

is_positive_number <- function(x) {
  is.numeric(x) && length(x) == 1L && !is.na(x) && is.finite(x) && x > 0
}

is_colour <- function(x) {
  is.character(x) && length(x) == 1L && !is.na(x) &&
    tryCatch({ grDevices::col2rgb(x); TRUE }, error = function(e) FALSE)
}

# The kernel's own option first, then the one R notebooks already set
# (repr's), each taken only when it holds a usable value. repr sets its
# options when it loads, which it may do in the middle of a session: a value
# it set itself is not the user's choice, or the size of a plot would depend
# on whether something had loaded repr yet.
plot_option <- function(name, usable) {
  value <- getOption(paste0("corvane.plot.", name))
  if (usable(value)) return(value)
  value <- getOption(paste0("repr.plot.", name))
  if (usable(value) && !identical(value, repr_plot_defaults()[[name]])) return(value)
  NULL
}

repr_plot_names <- c("width", "height", "pointsize", "bg", "res")

# What repr set when it loaded, noted by the hook install_plot_hooks() sets;
# until then (or if repr was loaded before the kernel started), the values
# repr is known to set.
repr_plot_defaults <- function() {
  or_else(plot_state$repr_defaults,
          list(width = 7, height = 7, pointsize = 12, bg = "white", res = 120))
}

repr_plot_options <- function() {
  stats::setNames(lapply(paste0("repr.plot.", repr_plot_names), getOption), repr_plot_names)
}

# What the repr.plot.* options were just before repr loaded: noted at start
# and after each top-level expression until it has.
note_repr_options <- function() {
  if (is.null(plot_state$repr_defaults) && !isNamespaceLoaded("repr")) {
    plot_state$repr_before <- repr_plot_options()
  }
  invisible()
}

# Runs once repr's own loading has set its options: those that were unset
# before it loaded are its defaults. (A value set in the same top-level
# expression that loads repr is taken for repr's.)
note_repr_defaults <- function(...) {
  before <- or_else(plot_state$repr_before, list())
  after <- repr_plot_options()
  set <- vapply(repr_plot_names, function(name) {
    !is.null(after[[name]]) && is.null(before[[name]])
  }, NA)
  defaults <- repr_plot_defaults()
  defaults[repr_plot_names[set]] <- after[set]
  plot_state$repr_defaults <- defaults
  invisible()
}

# The formats of every page, in the order asked for; text is always added.
plot_mimetypes <- function() {
  asked <- or_else(getOption("corvane.plot.mimetypes"), getOption("jupyter.plot_mimetypes"))
  asked <- tryCatch(as.character(unlist(asked)), error = function(e) character())
  formats <- intersect(asked, plot_formats)
  if (length(formats)) formats else svg_mime
}

# NULL (the option removed: install_plot_hooks() sets it), FALSE or Inf: no
# limit.
svg_limit <- function() {
  value <- getOption("corvane.plot.svg_limit")
  if (is.null(value) || isFALSE(value)) return(Inf)
  if (is.numeric(value) && length(value) == 1L && !is.na(value) && value >= 0) {
    return(as.double(value))
  }
  default_svg_limit
}

# Whether each SVG page also goes out as a small PNG (option
# corvane.plot.png_fallback, TRUE unless FALSE).
png_fallback <- function() !isFALSE(getOption("corvane.plot.png_fallback"))

# Whether each SVG page also goes out as HTML, an <img> of the SVG (option
# corvane.plot.html, TRUE unless FALSE). Exporters and front ends take HTML
# before SVG; nbconvert 6 cleans inline SVG down to an empty box, but keeps
# the HTML, and an image in an <img> is a document of its own, whose style
# rules cannot reach the rest of the page.
html_image <- function() !isFALSE(getOption("corvane.plot.html"))

plot_settings <- function() {
  list(width = as.double(or_else(plot_option("width", is_positive_number), default_plot_width)),
       height = as.double(or_else(plot_option("height", is_positive_number),
                                  default_plot_height)),
       pointsize = as.double(or_else(plot_option("pointsize", is_positive_number), 12)),
       bg = as.character(or_else(plot_option("bg", is_colour), "white")),
       res = as.double(or_else(plot_option("res", is_positive_number), raster_res)),
       mimetypes = plot_mimetypes(),
       svg_limit = svg_limit(),
       png_fallback = png_fallback(),
       html_image = html_image())
}

reset_plot_state <- function() {
  plot_state$device <- NULL
  plot_state$record <- NULL
  plot_state$dir <- NULL
  plot_state$pending <- NULL
  plot_state$pending_pages <- 0L
  plot_state$queue <- list()
  plot_state$last <- NULL
  plot_state$last_pages <- 0L
  # whether a page has been started: par() alone records operations on a
  # device that has no page, and such a "page" must not be shown
  plot_state$has_page <- FALSE
}

# Installed as options(device =): R calls it whenever something draws while no
# device is open. `dir` holds the files the pages are rendered into.
recording_device <- function(...) {
  finish_plots()
  s <- plot_settings()
  dir <- tempfile("corvane-plot-")
  dir.create(dir)
  grDevices::pdf(NULL, width = s$width, height = s$height, pointsize = s$pointsize,
                 bg = s$bg)
  grDevices::dev.control(displaylist = "enable")
  plot_state$device <- grDevices::dev.cur()
  plot_state$record <- new.env(parent = emptyenv())
  native_watch_device(plot_state$device, plot_state$record)
  plot_state$dir <- dir
  plot_state$settings <- s
  invisible(NULL)
}

recording_open <- function() {
  !is.null(plot_state$device) && plot_state$device %in% grDevices::dev.list() &&
    names(grDevices::dev.list())[grDevices::dev.list() == plot_state$device] == "pdf"
}

pages_started <- function() or_else(plot_state$record$pages, 0L)

snapshot <- function() {
  grDevices::recordPlot()
}

is_empty_snapshot <- function(plot) length(plot[[1]]) == 0L

# Shows one finished page: its forms, rendered from the snapshot, go out as
# one display_data after what the cell printed before it.
publish_page <- function(plot) {
  if (is.null(plot) || is_empty_snapshot(plot)) return(invisible(FALSE))
  if (is.null(kernel_state$handle) || isTRUE(kernel_state$silent)) return(invisible(FALSE))
  s <- or_else(plot_state$settings, plot_settings())
  forms <- render_page(plot, s)
  if (!length(forms)) return(invisible(FALSE))
  text <- page_text(plot)
  if (is.character(forms[[svg_mime]]) && isTRUE(s$html_image)) {
    forms[["text/html"]] <- svg_image_html(forms[[svg_mime]], text, s)
  }
  publish_display(c(forms, list("text/plain" = text)), page_metadata(names(forms), s))
  invisible(TRUE)
}

# The page as text: its last title where it has one, in repr's words ("Plot
# with title ..."), else plot_text. Read here from the page's own display
# list, as repr reads it: loading repr for it would make the first plot of a
# session wait for repr and all it imports.
page_text <- function(plot) {
  title <- tryCatch(page_title(plot), error = function(e) NULL)
  if (is.null(title)) return(plot_text)
  sprintf("Plot with title %s", dQuote(title))
}

page_title <- function(plot) {
  for (call in rev(plot[[1]])) {
    args <- call[[2]]
    if (is.list(args) && length(args) >= 2L && isTRUE(args[[1]]$name == "C_title") &&
        !is.null(args[[2]])) {
      title <- args[[2]]
      if (is.language(title)) title <- deparse(title)
      title <- as.character(title)
      if (length(title) && !is.na(title[[1]])) return(paste(title, collapse = " "))
      return(NULL)
    }
  }
  NULL
}

# The SVG page as an <img> of a data URI at the size it is shown at, its
# text as the image's alternative.
svg_image_html <- function(svg, text, s) {
  size <- shown_size(s)
  sprintf("<img src=\"data:image/svg+xml;base64,%s\" width=\"%d\" height=\"%d\" alt=\"%s\"/>",
          base64_text(charToRaw(enc2utf8(svg))), size$width, size$height, html_attribute(text))
}

# The page in each format asked for: text for SVG, bytes for the others. A
# page too heavy for SVG comes as PNG in its place. An SVG page also comes as
# a small PNG, unless PNG was asked for anyway: Notebook and JupyterLab show
# no SVG from a notebook they do not trust (one saved elsewhere), and show
# the PNG there instead; where the SVG is shown, the PNG is not.
render_page <- function(plot, s) {
  forms <- list()
  for (mime in s$mimetypes) {
    if (mime != svg_mime) {
      forms[[mime]] <- render_file(plot, s, mime)
      next
    }
    svg <- render_svg(plot, s)
    if (!is.null(svg)) {
      forms[[mime]] <- svg
      if (isTRUE(s$png_fallback) && !"image/png" %in% s$mimetypes) {
        forms[["image/png"]] <- render_file(plot, s, "image/png")
      }
    } else if (!"image/png" %in% s$mimetypes) {
      forms[["image/png"]] <- render_file(plot, s, "image/png")
    }
  }
  forms
}

# The SVG document, or NULL when the page grew past the limit: the device
# then stopped writing it as soon as it did.
render_svg <- function(plot, s) {
  page <- new.env(parent = emptyenv())
  replay_on(plot, function() {
    native_capture_device(page, s$bg, s$width, s$height, s$pointsize, limit = s$svg_limit,
                          aliases = getOption("corvane.plot.aliases",
                                              list(system = list(), user = list())))
  })
  if (isTRUE(page$over_limit)) NULL else page$svg
}

render_file <- function(plot, s, mime) {
  dir <- or_else(plot_state$dir, tempdir())
  file <- tempfile("page", tmpdir = dir)
  on.exit(unlink(file))
  replay_on(plot, function() open_file_device(mime, file, s))
  readBin(file, "raw", file.size(file))
}

# PNG and JPEG through ragg: it needs no X server or cairo, and draws a
# heavy page (a million points) in little more than half the time of R's
# cairo png().
open_file_device <- function(mime, file, s) {
  # PNG and JPEG have s$res pixels per inch, shown at the size of the SVG
  width <- round(s$width * s$res)
  height <- round(s$height * s$res)
  switch(mime,
    "image/png" = ragg::agg_png(file, width = width, height = height, units = "px",
                                res = s$res, pointsize = s$pointsize, background = s$bg),
    # JPEG has no transparency: a transparent background would come out black
    "image/jpeg" = ragg::agg_jpeg(file, width = width, height = height, units = "px",
                                  res = s$res, pointsize = s$pointsize, quality = 90,
                                  background = if (grDevices::col2rgb(s$bg, alpha = TRUE)[4] == 0)
                                                 "white" else s$bg),
    "application/pdf" = grDevices::pdf(file, width = s$width, height = s$height,
                                       pointsize = s$pointsize, bg = s$bg),
    stop("no device renders ", mime))
}

# Replays `plot` on the device `open` opens and closes it, also when the
# replay fails or is interrupted; R's current device stays what it was. The
# device stops at an interrupt inside a drawing operation: replaying a
# million points takes a PNG device many seconds.
replay_on <- function(plot, open) {
  previous <- grDevices::dev.cur()
  open()
  device <- grDevices::dev.cur()
  on.exit({
    if (device %in% grDevices::dev.list()) grDevices::dev.off(device)
    if (previous %in% grDevices::dev.list()) grDevices::dev.set(previous)
  })
  native_watch_device(device)
  grDevices::replayPlot(plot)
}

# The size at which front ends show each image form, in CSS pixels: 72 per
# inch, the unit of the SVG document, for every form alike (the SVG document
# says its size itself too, for front ends that read only that; the HTML
# form carries its own).
page_metadata <- function(mimes, s) {
  mimes <- setdiff(mimes, "text/html")
  stats::setNames(rep(list(shown_size(s)), length(mimes)), mimes)
}

shown_size <- function(s) {
  list(width = as.integer(round(s$width * 72)), height = as.integer(round(s$height * 72)))
}

# Finished pages wait here while user code diverts output (capture.output()
# around a plot, say) and go out, in order, at the next chance.
publish_queue <- function() {
  while (length(plot_state$queue) && streams_on_top()) {
    plot <- plot_state$queue[[1]]
    plot_state$queue <- plot_state$queue[-1]
    report_plot_failure(publish_page(plot))
  }
}

# Queues the pending snapshot if a page has started since it was taken.
flush_pending <- function() {
  if (!is.null(plot_state$pending) && pages_started() > plot_state$pending_pages) {
    if (!is_empty_snapshot(plot_state$pending)) {
      plot_state$queue <- c(plot_state$queue, list(plot_state$pending))
    }
    plot_state$pending <- NULL
  }
  publish_queue()
}

report_plot_failure <- function(expr) {
  tryCatch(expr, error = function(e) {
    notebook_note("Error while rendering a plot: ", conditionMessage(e))
  })
}

on_recording_device <- function() {
  recording_open() && grDevices::dev.cur() == plot_state$device
}

# Just before a page may start: keep what the open page holds.
before_new_page <- function(...) {
  if (!on_recording_device()) return(invisible())
  if (!plot_state$has_page) fit_recording_device()
  flush_pending()
  plot_state$pending <- if (plot_state$has_page) snapshot()
  plot_state$pending_pages <- pages_started()
  invisible()
}

# The first page takes the settings of the moment it starts: the recording
# device may have opened before the cell's code set them (a par() call, or
# the start of a cell that found another device open). While nothing has
# been drawn, a device of the new size takes its place, so that what code
# asks of it (par("pin"), dev.size()) holds too.
fit_recording_device <- function() {
  s <- plot_settings()
  page <- c("width", "height", "pointsize", "bg")
  same <- identical(s[page], plot_state$settings[page])
  plot_state$settings <- s
  if (!same && is_empty_snapshot(snapshot())) recording_device()
  invisible()
}

# The start of a cell: a device left open by an earlier cell (png() before
# an error, say) does not take this cell's plots; the kernel's device is
# opened over it. The user's device stays open, and current again after the
# cell.
start_cell_plots <- function() {
  if (grDevices::dev.cur() > 1L && !recording_open()) recording_device()
  invisible()
}

# Just after: if a page did start, the kept one is finished.
after_new_page <- function(...) {
  if (!on_recording_device()) return(invisible())
  plot_state$has_page <- TRUE
  report_plot_failure(flush_pending())
  invisible()
}

# After each top-level expression: what the open page holds, in case user
# code closes the device (plot(x); dev.off()) before the page is published.
note_open_page <- function() {
  note_repr_options()
  if (!recording_open()) return(invisible())
  previous <- grDevices::dev.cur()
  grDevices::dev.set(plot_state$device)
  on.exit(if (previous %in% grDevices::dev.list()) grDevices::dev.set(previous))
  plot_state$last <- if (plot_state$has_page) snapshot()
  plot_state$last_pages <- pages_started()
  invisible()
}

# End of a cell (or a new recording device): publish what is left and close
# the recording device.
finish_plots <- function() {
  if (is.null(plot_state$dir)) return(invisible())
  device <- plot_state$device
  open <- recording_open()
  previous <- grDevices::dev.cur()
  on.exit({
    if (open && device %in% grDevices::dev.list()) grDevices::dev.off(device)
    if (previous != device && previous %in% grDevices::dev.list()) grDevices::dev.set(previous)
    unlink(plot_state$dir, recursive = TRUE)
    reset_plot_state()
  })
  if (open) grDevices::dev.set(device)
  flush_pending()
  # A page of a million points holds them in each snapshot and in the
  # recorder's display list: what is no longer needed goes before rendering.
  if (open) plot_state$last <- NULL
  last <- if (open && plot_state$has_page) snapshot()
          else if (!open && !is.null(plot_state$last) &&
                   pages_started() == plot_state$last_pages) plot_state$last
  plot_state$last <- NULL
  if (!is.null(last) && !is_empty_snapshot(last)) plot_state$queue <- c(plot_state$queue, list(last))
  rm(last)
  if (open) grDevices::dev.off(device)
  publish_queue()
  invisible()
}

# End of a cell: the pages left are shown. An interrupt while they render
# ends the cell as one during its code does; after an interrupt, whenever it
# came, the pages not yet shown are dropped: rendering them could take as
# long as what the user has just stopped.
finish_cell_plots <- function(outcome) {
  if (is.null(plot_state$dir)) return(outcome)   # the cell drew nothing
  if (identical(outcome$ename, "interrupt")) {
    discard_plots()
    return(outcome)
  }
  tryCatch({
    report_plot_failure(finish_plots())
    outcome
  }, interrupt = function(e) {
    discard_plots()
    if (!identical(outcome$status, "ok")) return(outcome)
    interrupted <- interrupted_cell()
    publish_message("error", error_fields(interrupted$ename, interrupted$evalue,
                                          interrupted$traceback))
    interrupted
  })
}

# The end of a cell that an interrupt cut short before its pages were shown:
# they are dropped, with the recording device, so that the next cell starts
# afresh instead of showing them.
discard_plots <- function() {
  if (is.null(plot_state$dir)) return(invisible())
  suspendInterrupts({
    if (recording_open()) grDevices::dev.off(plot_state$device)
    unlink(plot_state$dir, recursive = TRUE)
    reset_plot_state()
  })
  invisible()
}

# View() shows the data as a table: the data frame's rich forms, as a visible
# value would show them, and no data viewer window.
kernel_view <- function(x, title) {
  value <- if (is.data.frame(x) || is.matrix(x)) x else as.data.frame(x)
  bundle <- mime_bundle(value)
  publish_display(bundle, bundle_metadata(value, bundle))
  invisible()
}

install_plot_hooks <- function() {
  # set here so that removing it, options(corvane.plot.svg_limit = NULL),
  # turns the limit off
  if (is.null(getOption("corvane.plot.svg_limit"))) {
    options(corvane.plot.svg_limit = default_svg_limit)
  }
  options(device = recording_device)
  setHook("before.plot.new", before_new_page)
  setHook("plot.new", after_new_page)
  setHook("before.grid.newpage", before_new_page)
  setHook("grid.newpage", after_new_page)
  if (!isNamespaceLoaded("repr") && is.null(plot_state$repr_hook)) {
    note_repr_options()
    plot_state$repr_hook <- note_repr_defaults
    setHook(packageEvent("repr", "onLoad"), note_repr_defaults)
  }
  for (env in list(asNamespace("utils"), if ("package:utils" %in% search())
                                           as.environment("package:utils"))) {
    if (!is.null(env)) replace_function("View", kernel_view, env)
  }
}
