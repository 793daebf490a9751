# Rich output beyond repr's forms: whole-page HTML, help pages and the pager,
# binary forms, and the options code written for Jupyter's R kernels reads.

ck <- function(name) get(name, envir = asNamespace("CorvaneKernel"))

taken_payloads <- function(code) {
  state <- ck("kernel_state")
  old <- state$payloads
  on.exit(state$payloads <- old)
  state$payloads <- list()
  code
  ck("reply_payloads")()
}

test_that("whole-page HTML is marked isolated, fragments and the caller's choice are left", {
  isolate <- ck("isolate_page")
  page <- list("text/plain" = "w", "text/html" = "<!doctype html>\n<HTML lang=\"en\"><body></body></html>")
  expect_identical(isolate(page), list("text/html" = list(isolated = TRUE)))
  expect_identical(isolate(page, list("image/png" = list(width = 1))),
                   list("image/png" = list(width = 1), "text/html" = list(isolated = TRUE)))
  expect_identical(isolate(page, list("text/html" = list(isolated = FALSE))),
                   list("text/html" = list(isolated = FALSE)))
  expect_null(isolate(list("text/html" = "<table><tr><td>&lt;html&gt;</td></tr></table>")))
  expect_null(isolate(list("text/plain" = "<html>")))

  widget <- DT::datatable(head(iris))
  bundle <- ck("mime_bundle")(widget)
  expect_identical(ck("bundle_metadata")(widget, bundle), list("text/html" = list(isolated = TRUE)))
  # its print() would write files for a browser and print nothing
  expect_match(bundle[["text/plain"]], "HTML widgets cannot be represented in plain text")
  expect_null(ck("bundle_metadata")(head(iris), ck("mime_bundle")(head(iris))))
})

test_that("jupyter.rich_display = FALSE leaves text/plain alone", {
  old <- options(jupyter.rich_display = FALSE)
  on.exit(options(old))
  expect_identical(names(ck("mime_bundle")(head(iris))), "text/plain")
  expect_identical(names(ck("mime_bundle")(2)), "text/plain")
  options(jupyter.rich_display = TRUE)
  expect_true("text/html" %in% names(ck("mime_bundle")(head(iris))))
})

test_that("help pages become a page payload with text and HTML", {
  payloads <- taken_payloads(ck("print_help_files")(utils::help("mean", package = "base")))
  expect_length(payloads, 1L)
  page <- payloads[[1]]
  expect_identical(page$source, "page")
  expect_identical(page$start, 0L)
  expect_match(page$data[["text/plain"]], "Arithmetic Mean")
  expect_match(page$data[["text/plain"]], "Usage:")
  expect_false(grepl("\b", page$data[["text/plain"]], fixed = TRUE))
  html <- page$data[["text/html"]]
  expect_match(html, "<h2[^>]*>Arithmetic Mean</h2>")
  expect_false(grepl("<head>|<body|</html>|<a href", html))

  # no help found: R's message on the output, no page
  out <- NULL
  payloads <- taken_payloads(out <- capture.output(
    ck("print_help_files")(utils::help("zz_no_such_topic_zz"))))
  expect_length(payloads, 0L)
  expect_match(paste(out, collapse = " "), "No documentation for .zz_no_such_topic_zz.")
})

test_that("the pager shows files in the front end, overstrikes read as letters", {
  file <- tempfile()
  writeLines(c("_\bT_\bi_\bt_\bl_\be and B\bBo\bol\bld\bd", "a < b & c"), file)
  payloads <- taken_payloads(ck("kernel_pager")(file, header = "Header", delete.file = TRUE))
  expect_false(file.exists(file))
  expect_identical(payloads[[1]]$data[["text/plain"]], "Header\nTitle and Bold\na < b & c")
  expect_identical(payloads[[1]]$data[["text/html"]], "<pre>Header\nTitle and Bold\na &lt; b &amp; c</pre>")
})

test_that("binary forms travel as one line of base64", {
  bytes <- as.raw(c(0:255, 0:255))
  data <- ck("display_data")(list("image/png" = bytes, "text/plain" = c("a", "b")))
  expect_false(grepl("\n", data[["image/png"]], fixed = TRUE))
  expect_identical(jsonlite::base64_dec(data[["image/png"]]), bytes)
  expect_identical(data[["text/plain"]], "a\nb")
  expect_identical(ck("display_data")(list("image/png" = raw(0)))[["image/png"]], "")
})

# In a fresh R, where none of repr's imports is loaded.
warm_up_in_fresh_r <- function(setup = "") {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    'ns <- asNamespace("CorvaneKernel")',
    setup,
    'report <- function(what) cat(what, all(c("repr", "ragg") %in% loadedNamespaces()),',
    '  length(grDevices::dev.list()), "\\n")',
    'ns$warm_up_display(); report("first")',
    # once only: the packages unloaded, a second call does not load them again
    'unloadNamespace("repr"); ns$warm_up_display(); report("again")'), script)
  system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE, stderr = TRUE)
}

test_that("repr's imports and the plot devices are loaded once, before the first answer", {
  expect_identical(trimws(warm_up_in_fresh_r()), c("first TRUE 0", "again FALSE 0"))
  # text alone asked for: nothing to load
  expect_identical(trimws(warm_up_in_fresh_r("options(jupyter.rich_display = FALSE)"))[[1]],
                   "first FALSE 0")

  imports <- ck("package_imports")("repr")
  expect_true(all(c("htmltools", "pillar") %in% imports))
  expect_false("R" %in% imports)
})

test_that("display() takes the kernel's arguments and IRdisplay's", {
  show <- function(...) {
    out <- utils::capture.output(id <- ck("display")(...))
    list(id = id, out = out)
  }
  expect_identical(show("a", "my-id")$id, "my-id")        # the id by position
  expect_identical(show(x = "a", id = "my-id")$id, "my-id")
  expect_null(show("a", mimetypes = "text/html", isolated = TRUE)$id)
  expect_match(show(obj = 2)$out, "[1] 2", fixed = TRUE)
  expect_error(ck("display")("a", "one", "two"), "named arguments")
  expect_error(ck("display")(), "needs a value")
})
