test_that("the library registers the fifteen routines in order, then its additions", {
  expected <- c(
    init_kernel = 1, boot_kernel = 1, the_xmock = 0, sock_recv = 2,
    post_handle = 3, rebroadcast_input = 3, execute_result = 2,
    cvk_device = 7, filter_comms = 1, comm_request = 1, run_client = 5,
    client_exec_request = 2, client_exec_reply = 1, wait_for_hb = 1,
    iopub_recv = 1,
    publish = 4, input_request = 3, stream_hello = 1, stream_mark = 1,
    cvk_capture_device = 8, cvk_watch_device = 2,
    history_open = 1, history_add = 3, history_tail = 2, history_range = 4,
    history_search = 4, history_state = 1, history_close = 1,
    kernel_owns_process = 1, launcher_gone = 0,
    parse_status = 1,
    console_reader = 1, console_prompts = 1, comm_r_receiver = 1, comm_r_target = 2,
    comm_r_open = 4, comm_r_send = 5,
    output_connections = 1, capture_output = 1, log_line = 1,
    base_options = 1, expressions_option = 0, sink_number = 1, number_text = 2,
    comm_r_request = 1,
    debug_state_routine = 2, cell_source_hash = 2, request_nesting = 2, input_or_control = 4
  )
  calls <- getDLLRegisteredRoutines("CorvaneKernel")$.Call
  expect_identical(names(calls), paste0("_CorvaneKernel_", names(expected)))
  expect_identical(vapply(calls, function(r) r$numParameters, integer(1)),
                   setNames(as.integer(expected), paste0("_CorvaneKernel_", names(expected))))
  expect_length(getDLLRegisteredRoutines("CorvaneKernel")$.C, 0)
})

test_that("symbols that are not registered cannot be called", {
  for (symbol in c("R_init_CorvaneKernel", "init_kernel", "_xm", "hmac")) {
    expect_error(.Call(symbol, PACKAGE = "CorvaneKernel"))
  }
})

test_that("the_xmock before init_kernel reports that there is none", {
  # Other tests start kernels in this process; a fresh R has none.
  code <- paste0("cat(tryCatch(.Call(CorvaneKernel:::`_CorvaneKernel_the_xmock`), ",
                 "error = conditionMessage))")
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE)
  expect_identical(out, "no xmock available.")
})

test_that("arguments are converted with Rcpp's messages", {
  expect_error(call_routine("init_kernel", 1),
               "Expecting a single string value: [type=double; extent=1].", fixed = TRUE)
  expect_error(call_routine("init_kernel", c("a", "b")),
               "Expecting a single string value: [type=character; extent=2].", fixed = TRUE)
  expect_error(call_routine("rebroadcast_input", NULL, "x", 1:2),
               "Expecting a single value: [extent=2].", fixed = TRUE)
})

test_that("errors from the library are ordinary R errors of class C++Error", {
  err <- tryCatch(call_routine("init_kernel", tempfile()), error = identity)
  expect_s3_class(err, "C++Error")
  expect_s3_class(err, "error")
})

test_that("connection file failures reach R naming the file and the field", {
  good <- list(control_port = 1, hb_port = 2, iopub_port = 3, ip = "127.0.0.1",
               key = "k", shell_port = 4, signature_scheme = "hmac-sha256",
               stdin_port = 5, transport = "tcp")
  raw_file <- function(text) { p <- tempfile(); writeLines(text, p); p }
  with_field <- function(name, value) { f <- good; f[[name]] <- value; do.call(write_connection_file, f) }
  without <- function(name) { f <- good; f[[name]] <- NULL; do.call(write_connection_file, f) }
  missing_file <- tempfile()
  cases <- list(
    list(missing_file, "cannot be read: No such file or directory"),
    list(raw_file("{not json"), "is not valid JSON"),
    list(raw_file('{"a": 1} trailing'), "is not valid JSON"),
    list(raw_file("[1, 2]"), "must hold a JSON object, but holds array"),
    list(raw_file("true"), "must hold a JSON object, but holds boolean"),
    list(raw_file("null"), "must hold a JSON object, but holds null"),
    list(without("iopub_port"), '"iopub_port" is missing'),
    list(with_field("shell_port", "5001"), '"shell_port" must be a number, but is string'),
    list(with_field("key", 7), '"key" must be a string, but is number'),
    list(with_field("transport", list(a = 1)), '"transport" must be a string, but is object')
  )
  for (case in cases) {
    expect_error(call_routine("init_kernel", case[[1]]),
                 paste0('connection file "', case[[1]], '": ', case[[2]]), fixed = TRUE)
  }
})

test_that("R's options, sinks and number formatting reached through the library behave as R's own", {
  ns <- asNamespace("CorvaneKernel")
  call <- function(name, ...) .Call(get(paste0("_CorvaneKernel_", name), ns), ...)
  old <- call("base_options", list(digits = 3, corvane.probe = quote(never_evaluated)))
  on.exit(options(old))
  expect_identical(getOption("digits"), 3L)
  expect_identical(getOption("corvane.probe"), quote(never_evaluated))
  # a list given whole, as options(old) gives it; queries by name
  call("base_options", list(list(digits = 5L)))
  expect_identical(call("base_options", list("digits")), list(digits = 5L))
  expect_identical(names(call("base_options", list())), names(options()))
  expect_error(call("base_options", list(digits = 100)), "digits")
  expect_identical(call("expressions_option"), getOption("expressions"))

  for (value in list(pi, 1e-20, 123456789, -0.5, NA_real_, 1L, c(a = 2))) {
    for (digits in list(NULL, 15L)) {
      expect_identical(call("number_text", value, digits), format(value, digits = digits))
    }
  }
  options(OutDec = ",")
  expect_identical(call("number_text", 1.5, NULL), "1,5")
  options(OutDec = ".")

  expect_identical(call("sink_number", TRUE), sink.number())
  sink(tempfile())
  expect_identical(call("sink_number", TRUE), sink.number())
  sink()
  expect_identical(call("sink_number", FALSE), sink.number("message"))
})
