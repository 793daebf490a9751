# The pieces of the debugger that need no front end.

ns <- asNamespace("CorvaneKernel")

test_that("every way of setting options(error = recover) is recognised, and nothing else", {
  old <- options(error = NULL)
  on.exit(options(old))
  options(error = utils::recover)   # options() keeps it as a call of the function
  expect_true(ns$is_recover(getOption("error")))
  for (form in list(quote(recover()), quote(utils::recover()), utils::recover)) {
    expect_true(ns$is_recover(form))
  }
  for (form in list(NULL, quote(dump.frames()), quote(recover(1)), function() NULL,
                    quote(q("no", 1)), "recover")) {
    expect_false(ns$is_recover(form))
  }
})

test_that("the cell's frames are those between the kernel's evaluation and the error", {
  calls <- list(quote(execute_request(request, content)), quote(run_user_code(expr)),
                quote(eval(expr, globalenv())), quote(eval(expr, globalenv())),
                quote(outer(1)), quote(inner(a + 1)), quote(stop("boom")),
                quote(.handleSimpleError(h, "boom", base::quote(inner(a + 1)))),
                quote(h(simpleError(msg, call))), quote(run_error_option(e)))
  expect_identical(ns$user_frames(calls), 5:6)
  expect_identical(ns$user_frames(calls[1:4]), integer())
  expect_identical(ns$user_frames(calls[-2]), integer())   # not from a cell
})

test_that("debug requests get a refusal shaped as an adapter response", {
  reply <- ns$debug_reply(list(seq = 7L, command = "initialize", type = "request"))
  expect_identical(reply$msg_type, "debug_reply")
  expect_identical(reply$content[c("type", "request_seq", "success", "command")],
                   list(type = "response", request_seq = 7L, success = FALSE,
                        command = "initialize"))
  later <- ns$debug_reply(list())
  expect_identical(later$content$command, "")
  expect_identical(later$content$request_seq, 0L)
  expect_gt(later$content$seq, reply$content$seq)
})
