# Comms whose targets and handlers are R functions, served from real comm
# requests on a kernel in this process.

ns <- asNamespace("CorvaneKernel")

test_that("an R target gets the comm and its data, then its messages and close", {
  kernel <- comm_kernel()
  ns$install_comms()
  seen <- new.env()
  manager <- comm_manager()
  manager$register_target("r.target", function(comm, data) {
    seen$comm <- comm
    seen$opened <- data
    comm$on_msg(function(msg) seen$messages <- c(seen$messages, list(msg)))
    comm$on_close(function() seen$closed <- TRUE)
  })
  expect_true(manager$is_comm_registered("r.target"))

  serve(kernel, "comm_open", list(comm_id = "rc1", target_name = "r.target",
                                  data = list(answer = 42L, tags = c("a", "b"))))
  call_routine("comm_request", "open")
  expect_identical(seen$opened, list(answer = 42L, tags = c("a", "b")))
  expect_identical(seen$comm$id, "rc1")
  expect_true(seen$comm$is_open)
  # the one registry lists it, as it lists the comms of compiled packages
  expect_identical(call_routine("filter_comms", "r.target")$comms,
                   list(rc1 = list(target_name = "r.target")))

  serve(kernel, "comm_msg", list(comm_id = "rc1", data = list(n = 1L)))
  call_routine("comm_request", "msg")
  serve(kernel, "comm_msg", list(comm_id = "rc1", data = list(n = 2L)))
  call_routine("comm_request", "msg")
  expect_identical(seen$messages, list(list(n = 1L), list(n = 2L)))

  serve(kernel, "comm_close", list(comm_id = "rc1", data = list()))
  call_routine("comm_request", "close")
  expect_true(seen$closed)
  expect_false(seen$comm$is_open)
  expect_null(call_routine("filter_comms", "r.target")$comms)
  expect_error(seen$comm$send(list(x = 1)), "not open")

  manager$unregister_target("r.target")
  expect_false(manager$is_comm_registered("r.target"))
  seen$comm <- NULL
  serve(kernel, "comm_open", list(comm_id = "rc2", target_name = "r.target", data = list()))
  call_routine("comm_request", "open")
  expect_null(seen$comm)
})

test_that("a failing handler is reported and the registry stays sound", {
  kernel <- comm_kernel()
  ns$install_comms()
  comm_manager()$register_target("r.fails", function(comm, data) {
    comm$on_msg(function(msg) stop("handler trouble"))
    stop("target trouble")
  })
  serve(kernel, "comm_open", list(comm_id = "f1", target_name = "r.fails", data = list()))
  log <- utils::capture.output(call_routine("comm_request", "open"), type = "message")
  expect_match(paste(log, collapse = "\n"), "target trouble")
  serve(kernel, "comm_msg", list(comm_id = "f1", data = list()))
  log <- utils::capture.output(call_routine("comm_request", "msg"), type = "message")
  expect_match(paste(log, collapse = "\n"), "handler trouble")
  expect_identical(names(call_routine("filter_comms", "r.fails")$comms), "f1")
})

test_that("comms opened from R are registered until closed", {
  kernel <- comm_kernel()
  ns$install_comms()
  # R code runs while a request is served: what it publishes has a parent
  serve(kernel, "comm_msg", list(comm_id = "none", data = list()))
  comm <- comm_manager()$new_comm("front.end.target")
  expect_null(comm$id)
  expect_error(comm$send(list(a = 1)), "not open")
  comm$open(list(a = 1))
  expect_true(is.character(comm$id) && nzchar(comm$id))
  expect_identical(call_routine("filter_comms", "front.end.target")$comms,
                   stats::setNames(list(list(target_name = "front.end.target")), comm$id))
  expect_error(comm$open(), "open already")
  comm$send(list(b = "two"))
  comm$close()
  comm$close()   # a second close does nothing
  expect_null(call_routine("filter_comms", "front.end.target")$comms)
})

test_that("bad arguments are refused before anything is registered", {
  kernel <- comm_kernel()
  ns$install_comms()
  manager <- comm_manager()
  expect_error(manager$register_target("", function(comm, data) NULL), "non-empty string")
  expect_error(manager$register_target(c("a", "b"), function(comm, data) NULL), "non-empty")
  expect_error(manager$register_target("t", "not a function"), "must be a function")
  comm <- manager$new_comm("t")
  expect_error(comm$open("text"), "must be a list")
  expect_error(comm$on_msg(42), "must be a function")
  expect_null(call_routine("filter_comms", "")$comms)
})
