# The session's state and the helpers that change R's own bindings.

ck <- function(name) get(name, envir = asNamespace("CorvaneKernel"))

# Every `kernel_state$name` that the package's functions read or write.
state_fields_used <- function() {
  ns <- asNamespace("CorvaneKernel")
  found <- character()
  walk <- function(x) {
    if (is.call(x)) {
      if (identical(x[[1]], as.name("$")) && identical(x[[2]], as.name("kernel_state"))) {
        found <<- c(found, as.character(x[[3]]))
      }
      for (part in as.list(x)[-1]) if (!missing(part)) walk(part)
    } else if (is.function(x)) {
      walk(body(x))
      for (default in formals(x)) if (!missing(default)) walk(default)
    }
  }
  for (name in ls(ns, all.names = TRUE)) {
    value <- get(name, envir = ns)
    if (is.function(value)) walk(value)
  }
  unique(found)
}

test_that("every field of the session state the code uses is declared", {
  declared <- names(as.list(ck("new_kernel_state")(new.env())))
  used <- state_fields_used()
  expect_true(length(used) > 0L)
  expect_identical(setdiff(used, declared), character())
  # and nothing is declared that no code uses
  expect_identical(setdiff(declared, used), character())
})

test_that("replace_binding() replaces a locked binding and locks it again", {
  env <- new.env()
  assign("f", function() "old", envir = env)
  assign("g", 1, envir = env)
  lockBinding("f", env)
  lockEnvironment(env)
  ck("replace_binding")("f", function() "new", env)
  expect_identical(env$f(), "new")
  expect_true(bindingIsLocked("f", env))
  # an unlocked binding stays unlocked
  ck("replace_binding")("g", 2, env)
  expect_identical(env$g, 2)
  expect_false(bindingIsLocked("g", env))
  # replace_function() leaves alone an environment that has no such function
  expect_false(ck("replace_function")("h", identity, env))
  expect_false(exists("h", envir = env, inherits = FALSE))
})

test_that("a failure's wire form is UTF-8 with an array traceback", {
  latin1 <- iconv("caf\u00e9", "UTF-8", "latin1")
  content <- ck("error_content")("simpleError", latin1, latin1)
  expect_identical(content$status, "error")
  expect_identical(Encoding(content$evalue), "UTF-8")
  expect_identical(content$evalue, "caf\u00e9")
  # one line still goes out as an array: the converter drops the marker
  expect_length(content$traceback, 2L)
  expect_identical(content$traceback[[1]], "caf\u00e9")
  expect_identical(ck("error_fields")("e", "v")$traceback, character())
})
