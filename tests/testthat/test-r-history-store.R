# The history store as the kernel's R code uses it: the user's SQLite
# database across sessions, and memory when that database cannot be used.

ck <- function(name) get(name, envir = asNamespace("CorvaneKernel"))

# history_reply() against `store`, as a front end asks for it.
ask <- function(store, ...) {
  state <- ck("kernel_state")
  old <- state$history
  on.exit(state$history <- old)
  state$history <- store
  ck("history_reply")(list(raw = TRUE, ...))$content$history
}

# add_history() into `store`; returns the kernel's console lines.
add_to <- function(store, line, input) {
  state <- ck("kernel_state")
  old <- state$history
  on.exit(state$history <- old)
  state$history <- store
  capture.output(ck("add_history")(line, input), type = "message")
}

triples <- function(entries) lapply(entries, function(e) list(e[[1]], e[[2]], e[[3]]))
state_of <- function(store) ck("native_history_state")(store)

test_that("tail, range and search answer across sessions of the user's database", {
  dir <- tempfile("jupyter-")
  on.exit(unlink(dir, recursive = TRUE))
  first <- ck("open_history")(dir)
  inputs <- c("x <- 1", "y <- 2", "x + y", "cat('a\nb')")
  for (i in seq_along(inputs)) expect_length(add_to(first, i, inputs[[i]]), 0L)
  expect_identical(state_of(first)$kind, "sqlite")
  s1 <- state_of(first)$session
  ck("native_history_close")(first)
  expect_true(file.exists(file.path(dir, "corvane_history.sqlite")))

  second <- ck("open_history")(dir)
  on.exit(ck("native_history_close")(second), add = TRUE, after = FALSE)
  add_to(second, 1L, "z <- 3")
  add_to(second, 2L, "x <- 1")
  add_to(second, 3L, "a[1] <- 0")
  s2 <- state_of(second)$session
  expect_identical(s2, s1 + 1L)

  expect_identical(triples(ask(second, hist_access_type = "tail", n = 4L)),
                   list(list(s1, 4L, "cat('a\nb')"), list(s2, 1L, "z <- 3"),
                        list(s2, 2L, "x <- 1"), list(s2, 3L, "a[1] <- 0")))
  expect_length(ask(second, hist_access_type = "tail", n = 100L), 7L)
  expect_identical(ask(second, hist_access_type = "tail", n = 1L, output = TRUE)[[1]][[3]],
                   list("a[1] <- 0", NULL))

  range <- function(...) {
    unname(vapply(ask(second, hist_access_type = "range", ...), `[[`, "", 3))
  }
  expect_identical(range(session = -1L, start = 2L, stop = 4L), c("y <- 2", "x + y"))
  expect_identical(range(session = s1, start = 3L), c("x + y", "cat('a\nb')"))
  expect_identical(range(session = 0L, start = 1L), c("z <- 3", "x <- 1", "a[1] <- 0"))
  expect_identical(range(start = 2L, stop = 3L), "x <- 1")
  expect_identical(range(session = -5L), character())

  search <- function(...) triples(ask(second, hist_access_type = "search", ...))
  expect_identical(search(pattern = "x*"),
                   list(list(s1, 1L, "x <- 1"), list(s1, 3L, "x + y"), list(s2, 2L, "x <- 1")))
  # the latest of equal inputs, oldest first
  expect_identical(search(pattern = "x*", unique = TRUE),
                   list(list(s1, 3L, "x + y"), list(s2, 2L, "x <- 1")))
  expect_identical(search(pattern = "*", n = 2L),
                   list(list(s2, 2L, "x <- 1"), list(s2, 3L, "a[1] <- 0")))
  # * spans lines, ? is one character, brackets and SQL stand for themselves
  expect_identical(search(pattern = "cat(*)")[[1]][[3]], "cat('a\nb')")
  expect_length(search(pattern = "? <- ?"), 4L)
  expect_identical(search(pattern = "a[1]*")[[1]][[3]], "a[1] <- 0")
  expect_length(search(pattern = "[xy]*"), 0L)
  expect_length(search(pattern = "' OR 1=1; DROP TABLE history; --"), 0L)
  expect_length(ask(second, hist_access_type = "tail", n = 100L), 7L)
})

test_that("text in any encoding R holds is stored and given back as UTF-8", {
  store <- ck("memory_history")()
  latin1 <- iconv("caf\u00e9 <- 1", "UTF-8", "latin1")
  add_to(store, 1L, latin1)
  entry <- ask(store, hist_access_type = "search", pattern = "caf? <- 1")
  expect_identical(entry[[1]][[3]], "caf\u00e9 <- 1")
})

test_that("a database that cannot be used leaves history in memory, said once", {
  not_a_dir <- tempfile()
  writeLines("a file", not_a_dir)
  corrupt <- tempfile("jupyter-")
  dir.create(corrupt)
  writeBin(as.raw(rep(c(0x13, 0x37, 0xff), 2000)), file.path(corrupt, "corvane_history.sqlite"))
  not_a_file <- tempfile("jupyter-")
  dir.create(file.path(not_a_file, "corvane_history.sqlite"), recursive = TRUE)
  on.exit(unlink(c(not_a_dir, not_a_file, corrupt), recursive = TRUE))

  for (dir in c(file.path(not_a_dir, "jupyter"), not_a_file, corrupt)) {
    store <- ck("open_history")(dir)
    # the file is opened in the background: the line comes with a later call
    lines <- c(add_to(store, 1L, "still kept"), add_to(store, 2L, "and this"))
    lines <- c(lines, capture.output(tail <- ask(store, hist_access_type = "tail", n = 5L),
                                     type = "message"))
    lines <- c(lines, add_to(store, 3L, "and more"))
    expect_length(lines, 1L)
    expect_match(lines, "^\\[corvane\\] history is kept in memory for now: cannot use ",
                 label = dir)
    expect_identical(state_of(store)$kind, "memory")
    expect_identical(tail[[1]][[3]], "still kept")
    ck("native_history_close")(store)
  }
})

test_that("the store's routines refuse what is not a store", {
  expect_error(ck("native_history_tail")(NULL, 1L), "external pointer")
  store <- ck("memory_history")()
  ck("native_history_close")(store)
  ck("native_history_close")(store)
  # closed: it still answers from memory
  ck("native_history_add")(store, 1L, "after close")
  expect_identical(ck("native_history_tail")(store, 1L)$input, "after close")
})

test_that("loading the kernel's namespace loads no database package", {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c('invisible(loadNamespace("CorvaneKernel"))',
               'cat(isNamespaceLoaded("RSQLite") || isNamespaceLoaded("DBI"))'), script)
  expect_identical(system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE), "FALSE")
})
