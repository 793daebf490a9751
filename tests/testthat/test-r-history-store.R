# The history stores: the user's SQLite database across sessions, and memory
# when that database cannot be used.

ck <- function(name) get(name, envir = asNamespace("CorvaneKernel"))

# history_reply() against `store`, as a front end asks for it.
ask <- function(store, ...) {
  state <- ck("kernel_state")
  old <- state$history
  on.exit(state$history <- old)
  state$history <- store
  ck("history_reply")(list(raw = TRUE, ...))$content$history
}

triples <- function(entries) lapply(entries, function(e) list(e[[1]], e[[2]], e[[3]]))

console_lines <- function(expr) {
  lines <- capture.output(value <- expr, type = "message")
  list(value = value, lines = lines)
}

test_that("tail, range and search answer across sessions of the user's database", {
  dir <- tempfile("jupyter-")
  on.exit(unlink(dir, recursive = TRUE))
  first <- ck("open_history")(dir)
  expect_identical(first$kind, "sqlite")
  expect_true(file.exists(file.path(dir, "corvane_history.sqlite")))
  inputs <- c("x <- 1", "y <- 2", "x + y", "cat('a\nb')")
  for (i in seq_along(inputs)) first$add(i, inputs[[i]])
  first$close()

  second <- ck("open_history")(dir)
  expect_identical(second$session, first$session + 1L)
  second$add(1L, "z <- 3")
  second$add(2L, "x <- 1")
  second$add(3L, "a[1] <- 0")
  s1 <- first$session
  s2 <- second$session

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
  second$close()
})

test_that("two kernels of one user write their own sessions side by side", {
  dir <- tempfile("jupyter-")
  on.exit(unlink(dir, recursive = TRUE))
  a <- ck("open_history")(dir)
  b <- ck("open_history")(dir)
  expect_identical(c(a$kind, b$kind), c("sqlite", "sqlite"))
  for (i in 1:50) {
    a$add(i, paste("a", i))
    b$add(i, paste("b", i))
  }
  expect_identical(a$range(a$session, 1L, NA_integer_)$input, paste("a", 1:50))
  expect_identical(b$tail(2L)$input, paste("b", 49:50))
  a$close()
  b$close()
})

test_that("a database that cannot be used leaves history in memory, said once", {
  not_a_dir <- tempfile()
  writeLines("a file", not_a_dir)
  corrupt <- tempfile("jupyter-")
  dir.create(corrupt)
  writeBin(as.raw(rep(c(0x13, 0x37, 0xff), 2000)), file.path(corrupt, "corvane_history.sqlite"))
  # RSQLite's message for this one spans two lines
  not_a_file <- tempfile("jupyter-")
  dir.create(file.path(not_a_file, "corvane_history.sqlite"), recursive = TRUE)
  locked <- tempfile("jupyter-")
  holder <- ck("open_history")(locked)
  holder$close()
  lock <- DBI::dbConnect(RSQLite::SQLite(), file.path(locked, "corvane_history.sqlite"))
  DBI::dbExecute(lock, "BEGIN EXCLUSIVE")
  on.exit({
    DBI::dbExecute(lock, "ROLLBACK")
    DBI::dbDisconnect(lock)
    unlink(c(not_a_dir, not_a_file, corrupt, locked), recursive = TRUE)
  })

  for (dir in c(file.path(not_a_dir, "jupyter"), not_a_file, corrupt, locked)) {
    opened <- console_lines(ck("open_history")(dir))
    store <- opened$value
    expect_identical(store$kind, "memory", label = dir)
    expect_length(opened$lines, 1L)
    expect_match(opened$lines, "^\\[corvane\\] history is kept in memory for this session")
    store$add(1L, "still kept")
    expect_identical(ask(store, hist_access_type = "tail", n = 5L)[[1]][[3]], "still kept")
  }
})

test_that("a write that fails moves the session to memory with what it had", {
  dir <- tempfile("jupyter-")
  state <- ck("kernel_state")
  old <- state$history
  state$history <- ck("open_history")(dir)
  session <- state$history$session
  lock <- DBI::dbConnect(RSQLite::SQLite(), file.path(dir, "corvane_history.sqlite"))
  on.exit({
    ck("close_history")()
    state$history <- old
    DBI::dbDisconnect(lock)
    unlink(dir, recursive = TRUE)
  })
  ck("add_history")(1L, "one")
  ck("add_history")(2L, "two")
  DBI::dbExecute(lock, "BEGIN EXCLUSIVE")
  DBI::dbExecute(lock, "INSERT INTO history VALUES (999, 1, 'hold the lock')")
  moved <- console_lines(ck("add_history")(3L, "three"))
  DBI::dbExecute(lock, "ROLLBACK")
  expect_length(moved$lines, 1L)
  expect_match(moved$lines, "history is kept in memory from now on")
  expect_identical(state$history$kind, "memory")
  ck("add_history")(4L, "four")
  rows <- state$history$tail(10L)
  expect_identical(rows$input, c("one", "two", "three", "four"))
  expect_identical(unique(rows$session), session)
})

test_that("the memory store keeps every input past its first capacity", {
  store <- ck("memory_history")()
  for (i in 1:300) store$add(i, paste("cell", i))
  expect_identical(store$tail(2L)$input, c("cell 299", "cell 300"))
  expect_identical(store$range(1L, 64L, 67L)$line, 64:66)
  expect_identical(store$search("cell 1??", NA_integer_, FALSE)$line, 100:199)
  expect_identical(store$tail(0L)$input, character())
})
