# Page detection of the recording device, without a kernel: with no output
# connections to pause, finished pages stay queued in the order they were
# finished, which is what the kernel then publishes.

ck <- function(name) get(name, envir = asNamespace("CorvaneKernel"))

with_recording <- function(code) {
  state <- ck("plot_state")
  old_device <- options(device = ck("recording_device"))
  hooks <- c("before.plot.new", "plot.new", "before.grid.newpage", "grid.newpage")
  old_hooks <- lapply(hooks, getHook)
  on.exit({
    if (!is.null(state$device) && state$device %in% dev.list()) dev.off(state$device)
    if (!is.null(state$dir)) unlink(state$dir, recursive = TRUE)
    ck("reset_plot_state")()
    options(old_device)
    for (i in seq_along(hooks)) setHook(hooks[[i]], old_hooks[[i]], "replace")
  })
  while (!is.null(dev.list())) dev.off()
  ck("install_plot_hooks")()
  code
  list(queue = state$queue, has_page = state$has_page,
       current = if (dev.cur() > 1L) recordPlot())
}

test_that("each finished page is queued once, in order, whatever draws it", {
  got <- with_recording({
    plot(1, main = "A")
    par(mfrow = c(1, 2))
    plot(2)
    plot(3)            # same page as the one before
    grid::grid.newpage()
    grid::grid.rect()
    print(ggplot2::ggplot(data.frame(x = 1:3), ggplot2::aes(x, x)) + ggplot2::geom_point())
  })
  expect_length(got$queue, 3L)   # A, the two-panel page, the grid page
  expect_true(all(vapply(got$queue, inherits, NA, "recordedplot")))
  # the ggplot is the page still open
  expect_false(ck("is_empty_snapshot")(got$current))
})

test_that("a page is queued with what was added to it after it was drawn", {
  got <- with_recording({
    plot(1:3, main = "A")
    lines(3:1)
    plot(1:3, main = "B")
    plot.new()
  })
  operations <- vapply(got$queue, function(p) length(p[[1]]), 1L)
  expect_identical(operations[[1]] - operations[[2]], 1L)
})

test_that("a cell that draws nothing queues nothing, and a blank device is no page", {
  got <- with_recording(x <- 1)
  expect_length(got$queue, 0L)
  expect_null(got$current)
  got <- with_recording(par(mfrow = c(1, 2)))
  expect_length(got$queue, 0L)
  expect_false(got$has_page)
})

settings_with <- function(...) {
  names <- c(paste0("corvane.plot.", c("width", "height", "pointsize", "bg", "res",
                                       "mimetypes", "svg_limit", "png_fallback")),
             paste0("repr.plot.", c("width", "height", "pointsize", "bg", "res")),
             "jupyter.plot_mimetypes")
  cleared <- stats::setNames(rep(list(NULL), length(names)), names)
  old <- options(cleared)
  on.exit(options(old))
  options(list(...))
  ck("plot_settings")()
}

test_that("plot settings come from our options, then repr's, then defaults", {
  s <- settings_with()
  expect_identical(s[c("width", "height", "pointsize", "bg", "res", "mimetypes",
                       "png_fallback")],
                   list(width = 7, height = 7, pointsize = 12, bg = "white", res = 144,
                        mimetypes = "image/svg+xml", png_fallback = TRUE))
  expect_false(settings_with(corvane.plot.png_fallback = FALSE)$png_fallback)
  s <- settings_with(repr.plot.width = 4, repr.plot.height = 3L, repr.plot.res = 60,
                     repr.plot.bg = "transparent", corvane.plot.height = 2,
                     corvane.plot.pointsize = 10)
  expect_identical(s[c("width", "height", "pointsize", "bg", "res")],
                   list(width = 4, height = 2, pointsize = 10, bg = "transparent", res = 60))
  # an unusable value gives way to the next source
  s <- settings_with(corvane.plot.width = NA, repr.plot.width = 4, corvane.plot.height = -1,
                     corvane.plot.bg = "no such colour", corvane.plot.res = "high",
                     repr.plot.pointsize = c(1, 2))
  expect_identical(s[c("width", "height", "pointsize", "bg", "res")],
                   list(width = 4, height = 7, pointsize = 12, bg = "white", res = 144))
})

test_that("repr.plot.* that repr set on loading are not taken for the user's", {
  state <- ck("plot_state")
  old <- mget(c("repr_before", "repr_defaults"), state, ifnotfound = list(NULL))
  on.exit(list2env(old, state))
  # what a repr that sets other defaults would leave: width unset before it
  # loaded, height the user's
  state$repr_defaults <- NULL
  state$repr_before <- list(width = NULL, height = 3, pointsize = NULL, bg = NULL, res = NULL)
  withr::with_options(list(repr.plot.width = 5, repr.plot.height = 3, repr.plot.res = 120), {
    ck("note_repr_defaults")()
    expect_identical(state$repr_defaults$width, 5)
    expect_identical(state$repr_defaults$height, 7)   # repr's usual one, not the user's 3
  })
  s <- settings_with(repr.plot.width = 5, repr.plot.height = 3)
  expect_identical(s[c("width", "height")], list(width = 7, height = 3))
  # a value the user sets later is the user's, unless it is repr's default
  expect_identical(settings_with(repr.plot.width = 6)$width, 6)
})

test_that("a plot has the same size before repr loads and after", {
  # a fresh R, where nothing has loaded repr
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    'ns <- asNamespace("CorvaneKernel")',
    'stopifnot(!isNamespaceLoaded("repr"))',
    'ns$install_plot_hooks()',
    'size <- function() unlist(ns$plot_settings()[c("width", "height")])',
    'before <- size()',
    'loadNamespace("repr")',
    'stopifnot(identical(getOption("repr.plot.height"), 7))',
    'after <- size()',
    'options(repr.plot.width = 4)',
    'cat(before, after, size(), "\n")'), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script), stdout = TRUE,
                 stderr = TRUE, env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  expect_identical(tail(out, 1), "7 7 7 7 4 7 ")
})

test_that("the formats come from our option, then jupyter.plot_mimetypes, known ones only", {
  cases <- list(
    list(list(), "image/svg+xml"),
    list(list(jupyter.plot_mimetypes = c("text/plain", "image/png")), "image/png"),
    list(list(jupyter.plot_mimetypes = "image/png",
              corvane.plot.mimetypes = c("application/pdf", "image/svg+xml", "image/pdf")),
         c("application/pdf", "image/svg+xml")),
    list(list(corvane.plot.mimetypes = c("image/png", "image/png", "image/jpeg")),
         c("image/png", "image/jpeg")),
    list(list(corvane.plot.mimetypes = "text/html"), "image/svg+xml"))
  for (case in cases) {
    expect_identical(do.call(settings_with, case[[1]])$mimetypes, case[[2]])
  }
})

test_that("the SVG limit is a number of bytes; NULL, FALSE or Inf turn it off", {
  cases <- list(list(NULL, Inf), list(FALSE, Inf), list(Inf, Inf), list(5000, 5000),
                list(0L, 0), list("big", 1e6), list(-1, 1e6), list(NA, 1e6))
  for (case in cases) {
    expect_identical(settings_with(corvane.plot.svg_limit = case[[1]])$svg_limit, case[[2]])
  }
  # the kernel sets the default, so that removing the option turns the limit off
  old <- options(corvane.plot.svg_limit = NULL)
  on.exit(options(old))
  with_recording(NULL)
  expect_identical(getOption("corvane.plot.svg_limit"), 1e6)
})

recorded <- function(code) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  code
  grDevices::recordPlot()
}

page_settings <- function(mimetypes = "image/svg+xml", svg_limit = 1e6) {
  list(width = 7, height = 5, pointsize = 12, bg = "white", res = 60,
       mimetypes = mimetypes, svg_limit = svg_limit)
}

png_size <- function(bytes) {
  expect_identical(bytes[1:8], as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)))
  c(readBin(bytes[17:20], "integer", endian = "big"),
    readBin(bytes[21:24], "integer", endian = "big"))
}

test_that("a page renders in every format asked for, a heavy one as PNG for SVG", {
  render <- ck("render_page")
  light <- recorded(plot(1:10))
  heavy <- recorded(plot(1:1000))   # some 80 kB of SVG
  devices <- grDevices::dev.list()

  forms <- render(light, page_settings(c("image/svg+xml", "image/png", "application/pdf",
                                         "image/jpeg")))
  expect_identical(names(forms), c("image/svg+xml", "image/png", "application/pdf",
                                   "image/jpeg"))
  # one SVG document, of the page's size
  svg <- xml2::read_xml(forms[["image/svg+xml"]])
  root <- xml2::xml_find_all(svg, "/svg:svg", c(svg = "http://www.w3.org/2000/svg"))
  expect_length(root, 1L)
  expect_identical(xml2::xml_attr(root, "viewBox"), "0 0 504.00 360.00")
  expect_identical(png_size(forms[["image/png"]]), c(420L, 300L))   # 60 pixels per inch
  expect_identical(rawToChar(forms[["application/pdf"]][1:4]), "%PDF")
  expect_identical(forms[["image/jpeg"]][1:2], as.raw(c(0xff, 0xd8)))

  cases <- list(
    list(page_settings(svg_limit = 20000), "image/png"),
    list(page_settings(svg_limit = Inf), "image/svg+xml"),
    list(page_settings(c("image/png", "image/svg+xml"), 20000), "image/png"),
    list(page_settings(c("image/svg+xml", "application/pdf"), 20000),
         c("image/png", "application/pdf")))
  for (case in cases) expect_identical(names(render(heavy, case[[1]])), case[[2]])
  # every device opened was closed again
  expect_identical(grDevices::dev.list(), devices)
})

test_that("an SVG page comes with a PNG unless PNG was asked for or it is turned off", {
  render <- ck("render_page")
  page <- recorded(plot(1:10))
  heavy <- recorded(plot(1:1000))
  fallback <- function(mimetypes, on = TRUE, limit = 1e6) {
    utils::modifyList(page_settings(mimetypes, limit), list(png_fallback = on))
  }
  forms <- render(page, fallback("image/svg+xml"))
  expect_identical(names(forms), c("image/svg+xml", "image/png"))
  # the resolution the page's other rasters have
  expect_identical(png_size(forms[["image/png"]]), c(420L, 300L))
  cases <- list(
    list(fallback("image/svg+xml", on = FALSE), page, "image/svg+xml"),
    list(fallback(c("image/svg+xml", "image/png")), page, c("image/svg+xml", "image/png")),
    list(fallback("image/svg+xml", limit = 20000), heavy, "image/png"))
  for (case in cases) {
    forms <- render(case[[2]], case[[1]])
    expect_identical(names(forms), case[[3]])
    # a PNG asked for, or in place of a heavy SVG, has the resolution asked for
    if ("image/png" %in% names(forms)) expect_identical(png_size(forms[["image/png"]]), c(420L, 300L))
  }
})

test_that("a page's text names its title where it has one", {
  text <- ck("page_text")
  # quoted as dQuote() quotes in the session's locale
  expect_identical(text(recorded(plot(1:3, main = "Growth"))),
                   paste("Plot with title", dQuote("Growth")))
  expect_identical(text(recorded(plot(1:3))), "plot without title")
  expect_identical(text(recorded(grid::grid.rect())), "plot without title")
  expect_identical(text(structure(list(), class = "recordedplot")), "plot without title")
})

test_that("a cell starts on the kernel's device whatever an earlier cell left open", {
  file <- tempfile(fileext = ".png")
  state <- ck("plot_state")
  on.exit(unlink(file))
  with_recording({
    grDevices::png(file)   # left open, as by a cell that failed
    user <- grDevices::dev.cur()
    ck("start_cell_plots")()
    expect_false(grDevices::dev.cur() == user)
    # the size set before the first page counts, even though the device was
    # already open
    withr::with_options(list(corvane.plot.width = 4), plot(1:3))
    expect_true(state$has_page)
    expect_identical(grDevices::dev.cur(), state$device)
    expect_identical(state$settings$width, 4)
    expect_equal(grDevices::dev.size(), c(4, 7))
    ck("finish_plots")()
    expect_identical(grDevices::dev.cur(), user)
    # a device the cell itself opens takes its plots
    grDevices::dev.off(user)
    grDevices::png(file)
    plot(1:3)
    expect_identical(names(grDevices::dev.cur()), "png")
    grDevices::dev.off()
  })
})

test_that("every form is shown at the page's size in CSS pixels", {
  expect_identical(ck("page_metadata")(c("image/svg+xml", "image/png"),
                                       list(width = 4, height = 3.1)),
                   list("image/svg+xml" = list(width = 288L, height = 223L),
                        "image/png" = list(width = 288L, height = 223L)))
})

test_that("after an interrupt the pages not yet shown are dropped", {
  state <- ck("plot_state")
  got <- with_recording({
    plot(1)
    plot(2)
    interrupted <- list(status = "error", ename = "interrupt")
    expect_identical(ck("finish_cell_plots")(interrupted), interrupted)
    expect_null(state$dir)
    expect_length(state$queue, 0L)
    expect_false(state$has_page)
  })
  expect_null(grDevices::dev.list())
})
