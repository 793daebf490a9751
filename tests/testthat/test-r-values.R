# The text forms of big values, and menu() answers.

ck <- function(name) get(name, envir = asNamespace("CorvaneKernel"))

test_that("text forms of big tables, vectors and lists are bounded and show both ends", {
  bundle <- ck("mime_bundle")
  old <- options(repr.matrix.max.rows = 6, repr.matrix.max.cols = 4, repr.vector.max.items = 50,
                 max.print = 99999)
  on.exit(options(old))

  df <- data.frame(a = 1:1e5, b = rep(c("x", "y"), 5e4), c = 0.5, d = 1, e = 2, f = 3)
  lines <- strsplit(bundle(df)[["text/plain"]], "\n")[[1]]
  expect_length(lines, 8L)   # header, 3 rows, ellipses, 3 rows
  expect_match(lines[[1]], "^ +a +b +\u22ef +e +f$")
  expect_match(lines[[2]], "^1 +1 +x")
  expect_match(lines[[5]], "^\u22ee")
  expect_match(lines[[8]], "^100000 +100000 +y")

  m <- matrix(1:(1e4 * 10), ncol = 10)
  lines <- strsplit(bundle(m, mimetypes = "text/plain")[["text/plain"]], "\n")[[1]]
  expect_length(lines, 8L)
  expect_match(lines[[1]], "\\[,1\\] +\\[,2\\] +\u22ef +\\[,9\\] +\\[,10\\]")
  expect_match(lines[[8]], "^\\[10000,\\] +10000 +20000 +\u22ef +90000 +100000$")

  v <- bundle(seq_len(1e6), mimetypes = "text/plain")[["text/plain"]]
  expect_match(v, "omitted 999950 entries", fixed = TRUE)
  expect_lt(nchar(v), 2000)

  long <- bundle(as.list(seq_len(1e4)))
  expect_identical(names(long), "text/plain")
  expect_match(long[["text/plain"]], "omitted 9950 entries", fixed = TRUE)

  # a user's lower max.print stays, and is back afterwards
  options(max.print = 10)
  expect_match(bundle(1:100, mimetypes = "text/plain")[["text/plain"]], "omitted 90 entries")
  expect_equal(getOption("max.print"), 10)
})

test_that("values within the bounds show as print() shows them", {
  bundle <- ck("mime_bundle")
  for (value in list(head(mtcars), matrix(letters[1:6], 2), 1:30, list(1, "a"),
                     tibble::tibble(x = 1:100))) {
    expect_identical(bundle(value, mimetypes = "text/plain")[["text/plain"]],
                     paste(capture.output(print(value)), collapse = "\n"))
  }
})

test_that("a tag list is built once, for its HTML", {
  built <- 0L
  tag <- structure(list(), class = c("counted", "shiny.tag.list", "list"))
  registerS3method("print", "counted", function(x, ...) built <<- built + 1L)
  bundle <- ck("mime_bundle")(tag, mimetypes = "text/plain")
  expect_identical(built, 0L)
  expect_match(bundle[["text/plain"]], "cannot be represented in plain text")
})

test_that("menu() takes an item's number or its text", {
  choice <- ck("menu_choice")
  choices <- c("red", "green", "dark blue")
  cases <- list(c("2", 2L), c(" 3 ", 3L), c("0", 0L), c("green", 2L), c("dark blue", 3L),
                c("Green", NA), c("gr", NA), c("", NA), c("4", 4L))
  for (case in cases) {
    expect_identical(choice(case[[1]], choices), as.integer(case[[2]]), label = case[[1]])
  }
})

test_that("request dates are read as front ends write them", {
  header_time <- ck("header_time")
  base <- as.numeric(as.POSIXct("2026-12-21 10:30:05", tz = "UTC"))
  cases <- list(
    list("2026-12-21T10:30:05.250000Z", base + 0.25),
    list("2026-12-21T10:30:05Z", base),
    list("2026-12-21T11:30:05.5+01:00", base + 0.5),
    list("2026-12-21T05:00:05-0530", base),
    # the day counted by hand: leap days, centuries, before 1970
    list("2000-02-29T00:00:00Z", as.numeric(as.POSIXct("2000-02-29", tz = "UTC"))),
    list("2100-03-01 12:00:00+00:00", as.numeric(as.POSIXct("2100-03-01 12:00:00", tz = "UTC"))),
    list("1969-12-31T23:59:59.5Z", -0.5),
    list("2026-13-01T00:00:00Z", NA_real_),
    list("2026-12-21T10:30:05", NA_real_),    # no zone: unknown
    list("yesterday", NA_real_),
    list(NULL, NA_real_)
  )
  for (case in cases) {
    expect_equal(header_time(list(date = case[[1]])), case[[2]], tolerance = 1e-6,
                 label = format(case[[1]]))
  }
  expect_identical(header_time("not a header"), NA_real_)
})

test_that("a front end whose clock differs still gets the cell it sent after a failure run", {
  note <- ck("note_sender_clock")
  on_kernel_clock <- ck("sent_on_kernel_clock")
  state <- ck("kernel_state")
  saved <- state$clock_offsets
  on.exit(assign("clock_offsets", saved, envir = state))
  stamp <- function(t) format(as.POSIXct(t, origin = "1970-01-01", tz = "UTC"),
                              "%Y-%m-%dT%H:%M:%OS6Z", tz = "UTC")
  failed_at <- 1e9
  # clocks 30 s behind, 30 s ahead and in step; each front end's requests
  # took 2 ms to arrive while the kernel was idle
  for (skew in c(-30, 30, 0)) {
    session <- paste0("front-end", skew)
    header <- function(t) list(session = session, date = stamp(t + skew))
    state$clock_offsets <- NULL
    note(header(failed_at - 60), now = failed_at - 60 + 0.002)
    waiting <- header(failed_at - 0.5)     # sent while the failed cell ran
    after <- header(failed_at + 0.004)     # sent once its reply was seen
    note(waiting, now = failed_at + 0.01)
    note(after, now = failed_at + 0.02)
    expect_lte(on_kernel_clock(waiting), failed_at, label = paste("waiting, skew", skew))
    expect_gt(on_kernel_clock(after), failed_at, label = paste("after, skew", skew))
  }
  # a front end never seen before is read on the kernel's clock
  expect_equal(on_kernel_clock(list(session = "new", date = stamp(failed_at))), failed_at,
               tolerance = 1e-6)
})

test_that("a cell sent before a failure but arriving after the abort is aborted; the first later one runs", {
  state <- ck("kernel_state")
  saved <- as.list(state)[c("clock_offsets", "abort_sent_before")]
  on.exit(for (n in names(saved)) assign(n, saved[[n]], envir = state))
  before_failure <- ck("sent_before_failure")
  stamp <- function(t) format(as.POSIXct(t, origin = "1970-01-01", tz = "UTC"),
                              "%Y-%m-%dT%H:%M:%OS6Z", tz = "UTC")
  cell <- function(t, type = "execute_request")
    list(message_type = type, header = list(session = "fe", date = stamp(t)))
  failed_at <- 1e9
  state$clock_offsets <- list(fe = 0.002)
  state$abort_sent_before <- failed_at
  expect_true(before_failure(cell(failed_at - 0.5)))           # queued, arrived late
  expect_false(before_failure(cell(failed_at - 0.5, "kernel_info_request")))
  expect_false(is.null(state$abort_sent_before))
  expect_false(before_failure(cell(failed_at + 1)))            # sent after the failure
  expect_null(state$abort_sent_before)
  expect_false(before_failure(cell(failed_at - 0.5)))          # the abort has ended
  # a cell whose date cannot be read runs, and ends the abort
  state$abort_sent_before <- failed_at
  expect_false(before_failure(list(message_type = "execute_request", header = list())))
  expect_null(state$abort_sent_before)
})

test_that("the rich forms of tables are repr's own, written at a fraction of the cost", {
  forms <- ck("table_forms")
  writers <- list("text/html" = repr::repr_html, "text/markdown" = repr::repr_markdown,
                  "text/latex" = repr::repr_latex)
  set.seed(1)
  big <- data.frame(a = seq_len(1e4), b = rnorm(1e4), c = sample(letters, 1e4, TRUE))
  cases <- list(
    big = big, small = head(big), mtcars = mtcars, iris = iris,
    mixed = data.frame(x = c(1.5, NA, 3), y = c("a<b", NA, "c"), f = factor(c("u", NA, "v")),
                       l = c(TRUE, NA, FALSE), d = as.Date("2020-01-01") + 0:2,
                       o = factor(c("a", "b", "a"), ordered = TRUE), row.names = c("r1", "r2", "r3")),
    specials = data.frame(s = c("a&b%c$d#e_f{g}h~i^j\\k", "x")),
    wide = as.data.frame(matrix(rnorm(3000), 100, 30)),
    matrix = matrix(seq_len(1e4), ncol = 25), named = matrix(letters[1:6], 2, dimnames = list(c("a", "b"), NULL)))
  check <- function() {
    for (name in names(cases)) {
      ours <- forms(cases[[name]], names(writers))
      expect_named(ours, names(writers), label = name)
      for (mime in names(writers)) {
        expect_identical(ours[[mime]], writers[[mime]](cases[[name]]), label = paste(name, mime))
      }
    }
  }
  check()
  old <- options(repr.matrix.max.rows = 7, repr.matrix.max.cols = 6)
  on.exit(options(old))
  check()
  # a class of the user's with a repr method of its own is left to repr
  registerS3method("repr_html", "my_frame", function(obj, ...) "mine", envir = asNamespace("repr"))
  expect_length(forms(structure(head(big), class = c("my_frame", "data.frame")), names(writers)), 0L)
  expect_length(forms(data.frame(l = I(list(1, 2))), names(writers)), 0L)
})
