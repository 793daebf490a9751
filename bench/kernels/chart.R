# Chart of the kernel benchmark: each measure relative to IRkernel, on a log
# scale, oriented so that a longer bar to the right is always better.
#   Rscript bench/kernels/chart.R latest.csv latest.png
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 2L) stop("usage: chart.R RESULTS.csv OUT.png")
d <- utils::read.csv(args[[1]], stringsAsFactors = FALSE)
d <- d[!is.na(d$median), ]

labels <- c(startup = "startup", rtt = "round trip", raw = "round trip, bare",
            cpu = "CPU per request", small = "small writes",
            bulk = "bulk write", stopped = "stopped reader", first = "first output",
            hb = "heartbeat (busy)", plot = "plot", first_plot = "first plot",
            first_value = "first value", frame = "first data frame",
            rss_start = "RSS after start", rss_1000 = "RSS after 1,000",
            rss_mixed = "RSS, 10,000 cells")
kernels <- c(corvane = "CorvaneKernel", ir = "IRkernel", python = "ipykernel")
colours <- c(corvane = "#1b7837", ir = "#2166ac", python = "#b2182b")

measures <- intersect(names(labels), unique(d$measure))
score <- matrix(NA_real_, nrow = length(kernels), ncol = length(measures),
                dimnames = list(names(kernels), measures))
for (m in measures) {
  rows <- d[d$measure == m, ]
  base <- rows$median[rows$kernel == "ir"]
  if (!length(base)) next
  # IRkernel answers no heartbeat while busy: measured against 1 % instead
  if (base == 0) base <- 1
  for (k in names(kernels)) {
    v <- rows$median[rows$kernel == k]
    if (!length(v) || v == 0) next
    score[k, m] <- if (rows$better[1] == "high") v / base else base / v
  }
}
# Bars must stay visible on a log axis (a kernel that answers no heartbeat
# while busy scores 0).
score[!is.na(score)] <- pmax(score[!is.na(score)], 0.01)

grDevices::png(args[[2]], width = 1000, height = 620, res = 110)
op <- graphics::par(mar = c(4.5, 10, 3, 1))
graphics::barplot(score[, rev(measures), drop = FALSE], beside = TRUE, horiz = TRUE,
                  log = "x", col = colours[rownames(score)], border = NA,
                  names.arg = labels[rev(measures)], las = 1,
                  xlab = "relative to IRkernel (log scale; right is better)",
                  main = "Jupyter kernels side by side")
graphics::abline(v = 1, lty = 2, col = "grey40")
graphics::legend("bottomright", legend = kernels[rownames(score)],
                 fill = colours[rownames(score)], border = NA, bty = "n")
graphics::par(op)
invisible(grDevices::dev.off())
