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

test_that("plot settings come from options, with defaults for bad values", {
  old <- options(corvane.plot.width = 4, corvane.plot.height = NA, corvane.plot.bg = "transparent")
  on.exit(options(old))
  s <- ck("plot_settings")()
  expect_identical(s, list(width = 4, height = 5, pointsize = 12, bg = "transparent"))
})
