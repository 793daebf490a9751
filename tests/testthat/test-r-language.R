# The kernel's pure-R request handlers: completion, inspection and
# is_complete, driven with request contents as a front end sends them.

ck <- function(name) get(name, envir = asNamespace("CorvaneKernel"))

test_that("is_complete tells complete, incomplete with indent, and invalid code", {
  code_status <- ck("code_status")
  cases <- list(
    list("x <- 1", "complete", NULL),
    list("", "complete", NULL),
    list("f <- function(x) {", "incomplete", "  "),
    list("f(a,\n  g(", "incomplete", "    "),
    list("x <- \"abc", "incomplete", ""),
    list("if (TRUE) {\n  x <- '{'", "incomplete", "  "),
    list("x <- )", "invalid", NULL),
    list("1 +* 2", "invalid", NULL)
  )
  for (case in cases) {
    got <- code_status(case[[1]])
    expect_identical(got$status, case[[2]], label = case[[1]])
    expect_identical(got$indent, case[[3]], label = case[[1]])
  }
})

test_that("completion offers objects, members, arguments, packages and files", {
  completions <- ck("completions")
  assign("corvane_test_obj", list(alpha = 1, beta = 2), envir = globalenv())
  on.exit(rm("corvane_test_obj", envir = globalenv()))

  members <- completions("y <- 1\ncorvane_test_obj$al")
  expect_identical(members$matches, "corvane_test_obj$alpha")
  expect_identical(members$cursor_start, 7L)   # start of the token on line 2
  expect_identical(members$cursor_end, 26L)

  expect_true("corvane_test_obj" %in% completions("corvane_test_o")$matches)
  expect_true("length.out = " %in% completions("seq(length.o")$matches)
  expect_true("testthat" %in% completions("library(testth")$matches)

  dir <- tempfile()
  dir.create(dir)
  file.create(file.path(dir, "data-file.csv"))
  files <- completions(sprintf("read.csv(\"%s/data-f", dir))
  expect_identical(files$matches, file.path(dir, "data-file.csv"))
})

test_that("completions are inserted as code that parses", {
  completions <- ck("completions")
  assign("odd_named_list", list(`b c` = 1, bd = 2, `if` = 3), envir = globalenv())
  assign("my var", 1, envir = globalenv())
  on.exit(rm("odd_named_list", "my var", envir = globalenv()))
  cases <- list(
    # code, a match expected, what it replaces
    list("odd_named_list$b", "odd_named_list$`b c`", c(0L, 16L)),
    list("odd_named_list$b", "odd_named_list$bd", c(0L, 16L)),
    list("odd_named_list$i", "odd_named_list$`if`", c(0L, 16L)),
    # a backquote typed already is part of what the match replaces
    list("odd_named_list$`b", "odd_named_list$`b c`", c(0L, 17L)),
    list("x <- `my", "`my var`", c(5L, 8L)),
    list("seq(length.", "length.out = ", c(4L, 11L)),
    list("transform(_d", "`_data` = ", c(10L, 12L)),
    list("magrittr::", "magrittr::`%>%`", c(0L, 10L)),
    list("magri", "magrittr::", c(0L, 5L)),
    list("TRU", "TRUE", c(0L, 3L)),
    list("?mea", "?mean", c(0L, 4L))
  )
  for (case in cases) {
    got <- completions(case[[1]])
    expect_true(case[[2]] %in% got$matches, label = paste(case[[1]], "->", case[[2]]))
    expect_identical(c(got$cursor_start, got$cursor_end), case[[3]], label = case[[1]])
    # the line with the match inserted parses
    line <- paste0(substr(case[[1]], 1L, case[[3]][1]), case[[2]])
    if (!grepl("(= |::)$", line) && !startsWith(line, "?")) {
      expect_silent(parse(text = line, keep.source = FALSE))
    }
  }
  expect_false("...=" %in% completions("transform(")$matches)
  # inside a string everything stays as the engine gives it: file names
  dir <- tempfile()
  dir.create(file.path(dir, "a b"), recursive = TRUE)
  expect_identical(completions(sprintf("f(\"%s/a", dir))$matches, file.path(dir, "a b/"))
})

test_that("completion counts the cursor in characters, not bytes", {
  got <- ck("completions")("x <- \"é\"; pri", 13)
  expect_true("print" %in% got$matches)
  expect_identical(got$cursor_start, 10L)
  expect_identical(got$cursor_end, 13L)
})

test_that("complete_reply has the protocol's shape even without matches", {
  reply <- ck("complete_reply")(list(code = "zzqqxx_nothing", cursor_pos = 14L))
  expect_identical(reply$msg_type, "complete_reply")
  expect_identical(reply$content$status, "ok")
  expect_length(reply$content$matches, 0L)
  expect_identical(reply$content$metadata, list())
})

test_that("inspect finds help pages and describes objects without one", {
  inspect <- ck("inspect_reply")
  help <- inspect(list(code = "median(x)", cursor_pos = 3L, detail_level = 0L))
  expect_true(help$content$found)
  expect_match(help$content$data[["text/plain"]], "Median Value")

  qualified <- inspect(list(code = "stats::median(", cursor_pos = 14L))
  expect_match(qualified$content$data[["text/plain"]], "Median Value")

  assign("corvane_inspect_obj", data.frame(a = 1:3), envir = globalenv())
  on.exit(rm("corvane_inspect_obj", envir = globalenv()))
  obj <- inspect(list(code = "corvane_inspect_obj", cursor_pos = 5L))
  expect_true(obj$content$found)
  expect_match(obj$content$data[["text/plain"]], "data.frame")

  missing <- inspect(list(code = "   ", cursor_pos = 1L))
  expect_false(missing$content$found)
  expect_identical(missing$content$data, list())
})

test_that("token_at picks the name under or just before the cursor", {
  token_at <- ck("token_at")
  cases <- list(
    list("print(", 6L, "print"),
    list("x <- stats::median(y)", 15L, "stats::median"),
    list("x <- df$col + 1", 9L, "df$col"),
    list("foo", 0L, "foo"),
    list("a + ", 4L, "")
  )
  for (case in cases) expect_identical(token_at(case[[1]], case[[2]]), case[[3]], label = case[[1]])
})
