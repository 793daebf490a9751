# Plots. The SVG device publishes only the page that is open when it closes,
# so cells draw on a recording device instead: a PDF device that writes one
# file per page, which lets us count the pages started, with its display list
# on. Just before any new page can start (the plot.new and grid.newpage hooks)
# the open page is snapshotted; when the hook that follows sees that a page was
# started meanwhile, that snapshot was a finished page and is replayed onto a
# fresh SVG device, whose closing publishes it. At the end of
# the cell the last page follows the same road and the recording device is
# closed, so every page a cell draws is shown once and in order.

plot_state <- new.env(parent = emptyenv())

plot_setting <- function(name, default) {
  value <- getOption(paste0("corvane.plot.", name), default)
  if (is.null(value) || length(value) != 1L || is.na(value)) default else value
}

plot_settings <- function() {
  list(width = as.double(plot_setting("width", 7)),
       height = as.double(plot_setting("height", 5)),
       pointsize = as.double(plot_setting("pointsize", 12)),
       bg = as.character(plot_setting("bg", "white")))
}

reset_plot_state <- function() {
  plot_state$device <- NULL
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
reset_plot_state()

# Installed as options(device =): R calls it whenever something draws while no
# device is open.
recording_device <- function(...) {
  finish_plots()
  s <- plot_settings()
  dir <- tempfile("corvane-plot-")
  dir.create(dir)
  grDevices::pdf(file.path(dir, "page%05d.pdf"), width = s$width, height = s$height,
                 pointsize = s$pointsize, bg = s$bg, onefile = FALSE)
  grDevices::dev.control(displaylist = "enable")
  plot_state$device <- grDevices::dev.cur()
  plot_state$dir <- dir
  plot_state$settings <- s
  invisible(NULL)
}

recording_open <- function() {
  !is.null(plot_state$device) && plot_state$device %in% grDevices::dev.list() &&
    names(grDevices::dev.list())[grDevices::dev.list() == plot_state$device] == "pdf"
}

pages_started <- function() length(list.files(plot_state$dir))

snapshot <- function() {
  grDevices::recordPlot()
}

is_empty_snapshot <- function(plot) length(plot[[1]]) == 0L

# Replays one finished page onto a fresh SVG device and closes it, which
# publishes the page; the cell's output connections are paused meanwhile so
# that the page follows what was printed before it.
publish_page <- function(plot) {
  if (is.null(plot) || is_empty_snapshot(plot)) return(invisible(FALSE))
  kernel <- kernel_state$handle
  if (is.null(kernel)) return(invisible(FALSE))
  s <- plot_state$settings
  if (is.null(s)) s <- plot_settings()
  previous <- grDevices::dev.cur()
  native_cvk_device(kernel, s$bg, s$width, s$height, s$pointsize,
                    standalone = FALSE,
                    aliases = getOption("corvane.plot.aliases",
                                        list(system = list(), user = list())))
  svg <- grDevices::dev.cur()
  on.exit({
    if (svg %in% grDevices::dev.list()) grDevices::dev.off(svg)
    if (previous %in% grDevices::dev.list()) grDevices::dev.set(previous)
  })
  grDevices::replayPlot(plot)
  publish_ordered(function() grDevices::dev.off(svg))
  invisible(TRUE)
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
    kernel_message("Error while rendering a plot: ", conditionMessage(e))
  })
}

on_recording_device <- function() {
  recording_open() && grDevices::dev.cur() == plot_state$device
}

# Just before a page may start: keep what the open page holds.
before_new_page <- function(...) {
  if (!on_recording_device()) return(invisible())
  flush_pending()
  plot_state$pending <- if (plot_state$has_page) snapshot()
  plot_state$pending_pages <- pages_started()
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
  last <- if (open && plot_state$has_page) snapshot()
          else if (!open && !is.null(plot_state$last) &&
                   pages_started() == plot_state$last_pages) plot_state$last
  if (!is.null(last) && !is_empty_snapshot(last)) plot_state$queue <- c(plot_state$queue, list(last))
  publish_queue()
  invisible()
}

install_plot_hooks <- function() {
  options(device = recording_device)
  setHook("before.plot.new", before_new_page)
  setHook("plot.new", after_new_page)
  setHook("before.grid.newpage", before_new_page)
  setHook("grid.newpage", after_new_page)
}
