# History selection, MIME bundles, tracebacks and the text hygiene of replies.

ck <- function(name) get(name, envir = asNamespace("CorvaneKernel"))

with_history <- function(inputs, code) {
  state <- ck("kernel_state")
  old <- state$history
  on.exit(state$history <- old)
  state$history <- ck("memory_history")()
  for (i in seq_along(inputs)) ck("add_history")(i, inputs[[i]])
  code
}

test_that("history tail, range and search select what the front end asked for", {
  reply <- function(...) ck("history_reply")(list(output = FALSE, raw = TRUE, ...))$content$history
  inputs <- c("x <- 1", "y <- 2", "x + y", "x <- 1", "plot(x)")
  with_history(inputs, {
    tail <- reply(hist_access_type = "tail", n = 2L)
    expect_identical(lapply(tail, `[[`, 3), list("x <- 1", "plot(x)"))
    expect_identical(tail[[1]][1:2], list(1L, 4L))

    range <- reply(hist_access_type = "range", session = 1L, start = 2L, stop = 4L)
    expect_identical(vapply(range, `[[`, 1L, 2), 2:3)
    expect_length(reply(hist_access_type = "range", session = 7L, start = 1L, stop = 3L), 0L)
    expect_length(reply(hist_access_type = "range", session = 0L, start = 1L), 5L)
    # a session before this one: memory holds none
    expect_length(reply(hist_access_type = "range", session = -1L, start = 1L), 0L)

    expect_length(reply(hist_access_type = "search", pattern = "x <- *"), 2L)
    # regular-expression characters in a pattern stand for themselves
    expect_identical(reply(hist_access_type = "search", pattern = "x + ?")[[1]][[3]], "x + y")
    expect_length(reply(hist_access_type = "search", pattern = "x.*"), 0L)
    unique <- reply(hist_access_type = "search", pattern = "x*", unique = TRUE)
    expect_identical(vapply(unique, `[[`, "", 3), c("x + y", "x <- 1"))
    expect_length(reply(hist_access_type = "search", pattern = "*", n = 3L), 3L)

    with_output <- ck("history_reply")(list(output = TRUE, raw = TRUE,
                                            hist_access_type = "tail", n = 1L))
    expect_identical(with_output$content$history[[1]][[3]], list("plot(x)", NULL))
  })
  # nothing stored yet: an empty array, not an empty object
  with_history(character(), {
    expect_identical(reply(hist_access_type = "tail", n = 5L), character())
  })
})

test_that("MIME bundles always carry text/plain and add rich forms repr gives", {
  bundle <- ck("mime_bundle")
  df <- bundle(data.frame(a = 1:2, b = c("x", "y")))
  expect_setequal(names(df), c("text/plain", "text/html", "text/markdown", "text/latex"))
  expect_match(df[["text/html"]], "<table")
  expect_identical(df[["text/plain"]], paste(capture.output(print(data.frame(a = 1:2, b = c("x", "y")))), collapse = "\n"))

  expect_match(bundle(matrix(1:4, 2))[["text/html"]], "matrix")
  expect_identical(names(bundle(NULL)), "text/plain")
  expect_identical(bundle(1:3, mimetypes = "text/plain"), list("text/plain" = "[1] 1 2 3"))
})

test_that("single values get the very forms print() and repr give, without loading repr", {
  bundle <- ck("mime_bundle")
  values <- list(TRUE, 0L, -5L, .Machine$integer.max, 0, -0, 1 / 3, 1e5, 1e-5, 123456.123456,
                 1e15, 1e16, 1e-300, -Inf, NaN, 3 + 2i, complex(real = 1 / 3, imaginary = -2 / 7))
  settings <- list(list(digits = 7, scipen = 0), list(digits = 3, scipen = 0),
                   list(digits = 15, scipen = 5), list(digits = 22, scipen = -3),
                   list(OutDec = ","))
  for (setting in settings) {
    old <- options(setting)
    for (v in values) {
      expected <- list("text/plain" = paste(capture.output(print(v)), collapse = "\n"),
                       "text/html" = repr::repr_html(v), "text/markdown" = repr::repr_markdown(v),
                       "text/latex" = repr::repr_latex(v))
      expect_identical(bundle(v), expected, label = paste(deparse(v), format(setting)))
    }
    options(old)
  }
  # NA, names, classes and longer vectors still go through repr
  expect_identical(bundle(NA)[["text/html"]], repr::repr_html(NA))
  expect_identical(bundle(c(a = 1))[["text/html"]], repr::repr_html(c(a = 1)))
  expect_identical(bundle(1:2)[["text/html"]], repr::repr_html(1:2))

  # a session that never shows more than single values never loads repr
  script <- tempfile(fileext = ".R")
  writeLines(c('b <- get("mime_bundle", asNamespace("CorvaneKernel"))',
               'invisible(lapply(list(2, 7L, TRUE, pi, 1i), b))',
               'cat(isNamespaceLoaded("repr"))'), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  expect_identical(system2(rscript, script, stdout = TRUE), "FALSE")
})

test_that("a print method that fails is the value's error, a failing rich form is dropped", {
  bad_print <- structure(1, class = "corvane_bad_print")
  local_mocked_print <- function(x, ...) stop("cannot print this")
  registerS3method("print", "corvane_bad_print", local_mocked_print)
  expect_error(ck("mime_bundle")(bad_print), "cannot print this")

  bad_html <- structure(1, class = "corvane_bad_html")
  registerS3method("repr_html", "corvane_bad_html", function(obj, ...) stop("no"),
                   envir = asNamespace("repr"))
  expect_false("text/html" %in% names(ck("mime_bundle")(bad_html)))
})

test_that("tracebacks list the user's frames only", {
  run_user_code <- ck("run_user_code")
  traceback_lines <- ck("traceback_lines")
  assign("corvane_tb_f", function() corvane_tb_g(), envir = globalenv())
  assign("corvane_tb_g", function() stop("boom"), envir = globalenv())
  on.exit(rm("corvane_tb_f", "corvane_tb_g", envir = globalenv()))
  trace <- NULL
  try(withCallingHandlers(run_user_code(quote(corvane_tb_f())),
                          error = function(e) trace <<- traceback_lines(sys.calls())),
      silent = TRUE)
  expect_identical(trace, c("1. corvane_tb_f()", "2. corvane_tb_g()", "3. stop(\"boom\")"))
})

test_that("outgoing text is made valid UTF-8", {
  utf8_text <- ck("utf8_text")
  expect_true(all(validUTF8(utf8_text(c("ok", "\u00e9", rawToChar(as.raw(c(0x61, 0xff, 0x62))))))))
  expect_identical(utf8_text("\u00e9t\u00e9"), "\u00e9t\u00e9")
  latin1 <- iconv("\u00e9", "UTF-8", "latin1")
  expect_identical(utf8_text(latin1), "\u00e9")
})

test_that("the kernel spec starts R on the connection file without code interpolation", {
  spec <- ck("kernelspec_json")("R (Corvane)", "/usr/lib/R/bin")
  expect_identical(spec$argv[[1]], "/usr/lib/R/bin/R")
  expect_identical(utils::tail(spec$argv, 2), c("--args", "{connection_file}"))
  expect_identical(spec$interrupt_mode, "signal")
  expect_identical(spec$language, "R")
  expect_identical(spec$metadata$supported_encryption, list("curve"))
  expect_true(spec$metadata$debugger)   # front ends offer their debugger

  home <- tempfile()
  withr_env <- Sys.getenv("JUPYTER_DATA_DIR", unset = NA)
  Sys.setenv(JUPYTER_DATA_DIR = home)
  on.exit(if (is.na(withr_env)) Sys.unsetenv("JUPYTER_DATA_DIR") else Sys.setenv(JUPYTER_DATA_DIR = withr_env))
  dir <- CorvaneKernel::installspec(name = "corvane-test", displayname = "R test")
  expect_identical(dir, file.path(home, "kernels", "corvane-test"))
  written <- jsonlite::fromJSON(file.path(dir, "kernel.json"))
  expect_identical(written$display_name, "R test")
  expect_true(all(file.exists(file.path(dir, c("logo-32x32.png", "logo-64x64.png")))))
  expect_true(CorvaneKernel::removespec(name = "corvane-test"))
  expect_false(dir.exists(dir))
  expect_error(CorvaneKernel::installspec(name = "../evil"))

  # front ends that cannot signal the kernel (remote launchers) interrupt it
  # by message
  dir <- CorvaneKernel::installspec(name = "corvane-test", interrupt_mode = "message")
  expect_identical(jsonlite::fromJSON(file.path(dir, "kernel.json"))$interrupt_mode, "message")
  CorvaneKernel::removespec(name = "corvane-test")
  expect_error(CorvaneKernel::installspec(name = "corvane-test", interrupt_mode = "telepathy"))

  # the library and the log settings reach R through the environment, never
  # as code
  odd <- file.path(tempdir(), "lib with \"quotes\" and 'more'")
  dir <- CorvaneKernel::installspec(name = "corvane-test", library = odd, log_level = "debug",
                                    log_file = "/tmp/k.log")
  written <- jsonlite::fromJSON(file.path(dir, "kernel.json"))
  expect_identical(written$argv, spec$argv)
  expect_identical(written$env, list(CORVANE_LIBRARY = odd, CORVANE_LOG_LEVEL = "debug",
                                     CORVANE_LOG_FILE = "/tmp/k.log"))
  dir <- CorvaneKernel::installspec(name = "corvane-test", library = NULL)
  expect_null(jsonlite::fromJSON(file.path(dir, "kernel.json"))$env)
  CorvaneKernel::removespec(name = "corvane-test")
  expect_error(CorvaneKernel::installspec(name = "corvane-test", log_level = "chatty"))
})

test_that("the start code puts the recorded library first and does without one", {
  code <- ck("kernel_start_code")
  lib <- file.path(tempdir(), "recorded lib")
  dir.create(lib, showWarnings = FALSE)
  run <- function(value) {
    out <- system2(file.path(R.home("bin"), "Rscript"),
                   c("-e", shQuote(sub("CorvaneKernel::main()", "cat(.libPaths()[1])", code,
                                       fixed = TRUE))),
                   stdout = TRUE, env = paste0("CORVANE_LIBRARY=", shQuote(value)))
    out[length(out)]
  }
  expect_identical(run(lib), normalizePath(lib))
  expect_false(identical(run(""), normalizePath(lib)))
})
