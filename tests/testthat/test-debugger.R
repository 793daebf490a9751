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

test_that("the cell's frames are told from the kernel's by their functions, not their names", {
  user <- function() NULL
  environment(user) <- globalenv()
  handler <- function(e) NULL
  environment(handler) <- ns
  calls <- list(quote(execute_request(request, content)), quote(run_user_code(expr)),
                quote(eval(expr, globalenv())), quote(eval(expr, globalenv())),
                quote(outer(1)), quote(h(a + 1)), quote(stop("boom")),
                quote(.handleSimpleError(h, "boom", base::quote(h(a + 1)))),
                quote(h(simpleError(msg, call))), quote(run_error_option(e)))
  functions <- list(ns$execute_request, ns$run_user_code, base::eval, base::eval,
                    user, user, base::stop, base::.handleSimpleError, handler,
                    ns$run_error_option)
  # the user's own h is the user's; the kernel's handler, whatever its name, is not
  expect_identical(ns$user_frames(calls, functions), 5:6)
  expect_identical(ns$traceback_lines(calls[1:9], functions[1:9]),
                   c("1. outer(1)", "2. h(a + 1)", "3. stop(\"boom\")"))
  expect_identical(ns$user_frames(calls[1:4], functions[1:4]), integer())
  expect_identical(ns$user_frames(calls[-2], functions[-2]), integer())   # not from a cell
})

test_that("debug requests are answered in the adapter's terms", {
  reply <- ns$debug_reply(list(seq = 7L, command = "initialize", type = "request"))
  expect_identical(reply$msg_type, "debug_reply")
  expect_identical(reply$content[c("type", "request_seq", "success", "command")],
                   list(type = "response", request_seq = 7L, success = TRUE,
                        command = "initialize"))
  expect_true(reply$content$body$supportsConfigurationDoneRequest)
  later <- ns$debug_reply(list(command = "nonsense"))
  expect_false(later$content$success)
  expect_match(later$content$message, "nonsense")
  expect_identical(later$content$request_seq, 0L)
  expect_gt(later$content$seq, reply$content$seq)
})

test_that("a cell's top-level statements get the line hook, quoted code and functions not", {
  code <- "x <- 1\nfor (i in 1:2) {\n  y <- i\n}\nf <- function() {\n  z <- 1\n}\nq <- quote({a; b})\n"
  exprs <- parse(text = code, srcfile = srcfilecopy("cell.r", strsplit(code, "\n")[[1]]),
                 keep.source = TRUE)
  hooked <- ns$dap_instrument(exprs)
  lines <- integer()
  walk <- function(e) {
    if (!is.call(e)) return()
    if (identical(e[[1]], ns$dap_line_hook)) lines <<- c(lines, e[[2]])
    if (identical(e[[1]], quote(`function`)) || identical(e[[1]], base::quote)) return()
    for (part in as.list(e)[-1]) walk(part)
  }
  for (e in hooked) walk(e)
  expect_identical(sort(lines), c(1L, 2L, 3L, 5L, 8L))
  # the statements themselves are kept, and run as before
  env <- new.env()
  for (e in hooked) eval(e, env)
  expect_identical(mget(c("x", "y"), env), list(x = 1, y = 2L))
  expect_identical(env$q, quote({a; b}))
})
