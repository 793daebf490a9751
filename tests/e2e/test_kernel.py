"""The installed "corvane" kernel spec against Jupyter's own kernel tests."""
import unittest

import jupyter_kernel_test as jkt


class CorvaneKernelTests(jkt.KernelTests):
    kernel_name = "corvane"
    language_name = "R"
    file_extension = ".r"

    code_hello_world = 'cat("hello, world\\n")'
    code_stderr = 'message("to stderr")'

    completion_samples = [
        {"text": "Sys.setloca", "matches": {"Sys.setlocale"}},
        {"text": "library(testth", "matches": {"testthat"}},
        {"text": "iris$Sepal.W", "matches": {"iris$Sepal.Width"}},
    ]

    complete_code_samples = ["1 + 1", "f <- function(x) x", "{\n  x <- 1\n}", ""]
    incomplete_code_samples = ["f <- function(x) {", "c(1,", "x <- 'open"]
    invalid_code_samples = ["x <- )", "1 +* 2", "}"]

    code_execute_result = [
        {"code": "1 + 1", "result": "[1] 2"},
        {"code": "data.frame(a = 1:2)", "mime": "text/html"},
        {"code": "matrix(1:4, 2)", "mime": "text/latex"},
    ]
    code_display_data = [
        {"code": "plot(1:10)", "mime": "image/svg+xml"},
        {"code": "library(grid); grid.newpage(); grid.rect()", "mime": "image/svg+xml"},
        {"code": "library(ggplot2); ggplot(mtcars, aes(wt, mpg)) + geom_point()",
         "mime": "image/svg+xml"},
    ]

    supported_history_operations = ("tail", "range", "search")
    code_history_pattern = "1 + *"

    code_inspect_sample = "median"


if __name__ == "__main__":
    unittest.main()
