library(testthat)
library(CorvaneKernel)

# Run from the repository root or from tests/ (R CMD check).
dir <- if (dir.exists("testthat")) "testthat" else file.path("tests", "testthat")
test_dir(dir, package = "CorvaneKernel", load_package = "installed",
         stop_on_failure = TRUE, reporter = "summary")
