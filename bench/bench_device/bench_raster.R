# Raster forms of plots, as the kernel renders them from a recorded page:
# - a heavy page (plot(rnorm(1e6)), shown as PNG) through R's cairo png()
#   beside ragg's agg_png(), 7 x 7 in at 120 pixels per inch;
# - what the small PNG beside each SVG page (for untrusted notebooks) costs:
#   the time to render a page with and without it, and its bytes on the wire.
# Run: R_LIBS=<library with CorvaneKernel> Rscript bench/bench_device/bench_raster.R [rounds]
args <- commandArgs(trailingOnly = TRUE)
rounds <- if (length(args)) as.integer(args[[1]]) else 5L
ns <- asNamespace("CorvaneKernel")

recorded <- function(code) {
  grDevices::pdf(NULL, width = 7, height = 7)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  code
  grDevices::recordPlot()
}

median_seconds <- function(n, expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  stats::median(vapply(seq_len(n), function(i) {
    gc()
    system.time(eval(expr, env))[["elapsed"]]
  }, 1))
}

replay_to <- function(plot, open) {
  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  open(file)
  grDevices::replayPlot(plot)
  grDevices::dev.off()
  file.size(file)
}

set.seed(1)
heavy <- recorded(plot(rnorm(1e6)))
cairo <- function(file) grDevices::png(file, width = 840, height = 840, res = 120, type = "cairo")
agg <- function(file) ragg::agg_png(file, width = 840, height = 840, res = 120)
heavy_rounds <- max(1L, rounds %/% 2L)
t_cairo <- median_seconds(heavy_rounds, replay_to(heavy, cairo))
t_ragg <- median_seconds(heavy_rounds, replay_to(heavy, agg))
cat(sprintf("plot(rnorm(1e6)) as PNG, 840 x 840: cairo png() %.2f s, ragg %.2f s (%.2fx)\n",
            t_cairo, t_ragg, t_ragg / t_cairo))

pages <- list(
  "plot(1:10)" = recorded(plot(1:10)),
  "hist(rnorm(1000))" = recorded(hist(rnorm(1000))),
  "ggplot, 3 groups and a fit" = recorded(print(
    ggplot2::ggplot(mtcars, ggplot2::aes(mpg, wt, colour = factor(cyl))) +
      ggplot2::geom_point() + ggplot2::geom_smooth(method = "lm", formula = y ~ x))),
  "plot(rnorm(5000))" = recorded(plot(rnorm(5000))))
settings <- function(fallback) {
  list(width = 7, height = 7, pointsize = 12, bg = "white", res = 120,
       mimetypes = "image/svg+xml", svg_limit = 1e6, png_fallback = fallback)
}
cat("\nper page, 7 x 7 in (median of", rounds, "rounds):\n")
cat(sprintf("%-28s %10s %10s %10s %10s %10s\n", "page", "SVG ms", "+PNG ms", "SVG kB",
            "PNG kB", "PNG share"))
for (name in names(pages)) {
  plot <- pages[[name]]
  without <- median_seconds(rounds, ns$render_page(plot, settings(FALSE)))
  with <- median_seconds(rounds, ns$render_page(plot, settings(TRUE)))
  forms <- ns$render_page(plot, settings(TRUE))
  svg_kb <- nchar(forms[["image/svg+xml"]], "bytes") / 1000
  png_kb <- nchar(ns$base64_text(forms[["image/png"]])) / 1000   # base64, as sent
  cat(sprintf("%-28s %10.1f %10.1f %10.1f %10.1f %9.0f%%\n", name, without * 1000,
              (with - without) * 1000, svg_kb, png_kb, 100 * png_kb / (svg_kb + png_kb)))
}
