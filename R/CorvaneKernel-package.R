#' CorvaneKernel: a Jupyter kernel for R
#'
#' Install the kernel spec with [installspec()]; Jupyter front ends then start
#' the kernel, which runs [main()]. Plot size and appearance follow the options
#' `corvane.plot.width`, `corvane.plot.height` (inches, default 7 and 7),
#' `corvane.plot.pointsize` (default 12) and `corvane.plot.bg` (default
#' `"white"`); `corvane.mimetypes` selects the representations sent for
#' values (default text/plain, text/html, text/markdown and text/latex).
#'
#' @keywords internal
"_PACKAGE"

#' @useDynLib CorvaneKernel, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom gdtools str_extents
NULL
