# The comm routines over a kernel in this process (helper-comm.R).

test_that("the comm routines need an interpreter", {
  # A fresh R: this one may already have created kernels.
  code <- paste(
    "r <- function(n, ...) tryCatch(.Call(getNativeSymbolInfo(paste0('_CorvaneKernel_', n),",
    "PACKAGE = 'CorvaneKernel'), ...), error = conditionMessage)",
    "library(CorvaneKernel)",
    "cat(r('the_xmock'), r('filter_comms', ''), r('comm_request', 'open'), sep = '\\n')",
    sep = "\n"
  )
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE,
                 env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  expect_identical(out, rep("no xmock available.", 3))
})

test_that("the interpreter handle is stable and outlives R's references", {
  kernel <- comm_kernel()
  handle <- call_routine("the_xmock")
  expect_identical(typeof(handle), "externalptr")
  expect_identical(call_routine("the_xmock"), handle)
  rm(handle)
  gc()
  expect_identical(call_routine("filter_comms", ""), list(comms = NULL, status = "ok"))

  # A second kernel brings a new interpreter; the old one's finalizer must
  # not take the new one with it.
  second <- comm_kernel()
  newer <- call_routine("the_xmock")
  gc()
  expect_identical(call_routine("the_xmock"), newer)
  expect_identical(call_routine("filter_comms", "x"), list(comms = NULL, status = "ok"))
})

test_that("comm_request serves the current request and returns NULL", {
  kernel <- comm_kernel()
  expect_error(call_routine("comm_request", "open"), "cannot use operator\\[\\] with")

  serve(kernel, "comm_open", list(comm_id = "c1", target_name = "nobody", data = list()))
  out <- utils::capture.output(result <- call_routine("comm_request", "open"))
  expect_null(result)
  expect_identical(out, character())
  expect_identical(call_routine("filter_comms", ""), list(comms = NULL, status = "ok"))

  # Actions that are not one of the three do nothing.
  for (action in c("Open", "", "opening")) {
    expect_silent(expect_null(call_routine("comm_request", action)))
  }
  # An action that does not fit the request being served is refused.
  expect_error(call_routine("comm_request", "msg"),
               'comm action "msg" does not fit the request served ("comm_open")', fixed = TRUE)

  serve(kernel, "comm_msg", list(comm_id = "c1", data = list()))
  expect_error(call_routine("comm_request", "open"), "does not fit the request served")
  out <- utils::capture.output(result <- call_routine("comm_request", "msg"))
  expect_null(result)
  expect_identical(out, "No such comm registered: c1")

  serve(kernel, "comm_open", list(comm_id = strrep("x", 56), target_name = "t", data = list()))
  expect_error(call_routine("comm_request", "open"), "comm id longer than 55 characters")
  serve(kernel, "comm_open", list(comm_id = "c2", target_name = "t"))
  expect_error(call_routine("comm_request", "open"), 'comm_open request lacks "data"')
})

test_that("comms cannot publish once their kernel is finalized", {
  kernel <- comm_kernel()
  serve(kernel, "comm_msg", list(comm_id = "c1", data = list()))
  kernel$handle <- NULL
  gc()
  expect_error(call_routine("comm_request", "msg"), "the interpreter's kernel has been finalized")
})
