# The built-in client against a kernel of this package running in another R
# process (the driver loop in tests/fixtures).

client_key <- "5b1f0e2a-7d34-4e9c-a6b8-0f3c2d9e71a4"

free_ports <- function(n) {
  ports <- integer()
  while (length(ports) < n) {
    # The probe reports each port it finds taken; that is not our concern.
    utils::capture.output(type = "message", port <- pbdZMQ::random_open_port())
    ports <- unique(c(ports, port))
  }
  ports
}

start_kernel <- function(key = client_key) {
  driver <- test_path("..", "fixtures", "driver_kernel.R")
  if (!file.exists(driver)) skip("the driver kernel is not available")
  ports <- as.list(setNames(free_ports(5), c("hb", "iopub", "shell", "control", "stdin")))
  connection <- write_connection_file(
    transport = "tcp", ip = "127.0.0.1", key = key, signature_scheme = "hmac-sha256",
    hb_port = ports$hb, iopub_port = ports$iopub, shell_port = ports$shell,
    control_port = ports$control, stdin_port = ports$stdin
  )
  proc <- processx::process$new(
    file.path(R.home("bin"), "Rscript"), c(driver, connection),
    stdout = "|", stderr = "|",
    env = c("current", R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  )
  list(proc = proc, ports = ports)
}

start_client <- function(ports) {
  call_routine("run_client", ports$hb, ports$iopub, ports$shell, ports$control, ports$stdin)
}

# The client's waits have no limit of their own; R's time limit interrupts
# them, so a kernel that never comes fails the test instead of hanging it.
within_seconds <- function(seconds, expr) {
  setTimeLimit(elapsed = seconds, transient = TRUE)
  on.exit(setTimeLimit())
  tryCatch(expr, interrupt = function(e) stop("no answer within ", seconds, " s", call. = FALSE))
}

json <- function(text) jsonlite::fromJSON(text, simplifyVector = FALSE)

request_text <- function(msg_type, content, msg_id = paste0("msg-", sample.int(1e9, 1))) {
  jsonlite::toJSON(list(
    # In sorted order, as the kernel writes the header back as parent_header.
    header = list(date = "2026-01-01T00:00:00Z", msg_id = msg_id, msg_type = msg_type,
                  session = "client-tests", username = "tester", version = "5.2"),
    parent_header = setNames(list(), character()),
    metadata = setNames(list(), character()),
    content = content
  ), auto_unbox = TRUE)
}

# Every iopub message published on behalf of `msg_id`, up to and including
# its "idle"; messages for other requests are skipped.
iopub_until_idle <- function(client, msg_id, seconds = 10) {
  seen <- list()
  deadline <- Sys.time() + seconds
  while (Sys.time() < deadline) {
    text <- call_routine("iopub_recv", client)
    if (!nzchar(text)) next
    message <- json(text)
    expect_identical(names(message), c("content", "header", "metadata", "parent_header"))
    if (!identical(message$parent_header$msg_id, msg_id)) next
    seen[[length(seen) + 1]] <- message
    if (identical(message$header$msg_type, "status") &&
        identical(message$content$execution_state, "idle")) {
      return(seen)
    }
  }
  stop("no idle for ", msg_id, " within ", seconds, " s")
}

# Subscriptions over TCP take effect in the background: ask for kernel info
# until its "idle" comes through, after which nothing published is missed.
await_iopub <- function(client) {
  for (attempt in 1:20) {
    text <- request_text("kernel_info_request", setNames(list(), character()))
    id <- json(text)$header$msg_id
    call_routine("client_exec_request", client, text)
    within_seconds(10, call_routine("client_exec_reply", client))
    got <- tryCatch(iopub_until_idle(client, id, seconds = 0.5), error = function(e) NULL)
    if (!is.null(got)) return(invisible())
  }
  stop("the client's iopub subscription never took effect")
}

shutdown_lines <- c(
  "deleting test client",
  "Awaiting hb and iopub threads...",
  "Heartbeat thread shutdown successfully",
  "IOPub thread shutdown successfully",
  "_inproc_sig deleted",
  "Corvane Test Client successfully destroyed.",
  "attempting to clear the external pointer",
  "external pointer for test client cleared"
)

test_that("a client runs an execute request against a kernel in another process", {
  skip_if_not_installed("processx")
  skip_if_not_installed("pbdZMQ")
  kernel <- start_kernel()
  on.exit(kernel$proc$kill(), add = TRUE)

  started <- capture.output(client <- start_client(kernel$ports))
  expect_identical(started, c("initializing corvane test client", "Waiting for client to start..."))
  within_seconds(30, call_routine("wait_for_hb", client))
  await_iopub(client)

  # A byte-order mark in front of the request is accepted.
  text <- request_text("execute_request", list(
    code = "cat('hello\\n'); 1 + 1", silent = FALSE, store_history = TRUE,
    user_expressions = setNames(list(), character()), allow_stdin = FALSE, stop_on_error = TRUE
  ))
  request <- json(text)
  call_routine("client_exec_request", client, paste0("\ufeff", text))
  reply <- json(within_seconds(30, call_routine("client_exec_reply", client)))
  expect_identical(names(reply), c("content", "header", "metadata", "parent_header"))
  expect_identical(reply$parent_header, request$header)
  expect_identical(reply$header$msg_type, "execute_reply")
  expect_identical(reply$content$status, "ok")

  published <- iopub_until_idle(client, request$header$msg_id)
  types <- vapply(published, function(m) m$header$msg_type, "")
  expect_identical(types[[1]], "status")
  expect_identical(published[[1]]$content$execution_state, "busy")
  expect_identical(types[[2]], "execute_input")
  expect_identical(published[[2]]$content$code, request$content$code)
  streams <- Filter(function(m) identical(m$header$msg_type, "stream"), published)
  expect_identical(paste(vapply(streams, function(m) m$content$text, ""), collapse = ""),
                   "hello\n[1] 2\n")
  expect_identical(types[[length(types)]], "status")
  for (m in published) expect_identical(m$parent_header, request$header)
  expect_identical(call_routine("iopub_recv", client), "")

  rm(client)
  expect_identical(capture.output(invisible(gc())), shutdown_lines)
})

test_that("two clients in one process talk to the same kernel without colliding", {
  skip_if_not_installed("processx")
  skip_if_not_installed("pbdZMQ")
  kernel <- start_kernel()
  on.exit(kernel$proc$kill(), add = TRUE)

  invisible(capture.output({
    first <- start_client(kernel$ports)
    second <- start_client(kernel$ports)
  }))
  for (client in list(first, second)) {
    within_seconds(30, call_routine("wait_for_hb", client))
    await_iopub(client)
  }

  text <- request_text("execute_request", list(code = "x <- 1", silent = FALSE))
  call_routine("client_exec_request", first, text)
  expect_identical(json(within_seconds(30, call_routine("client_exec_reply", first)))$content$status, "ok")
  id <- json(text)$header$msg_id
  # Both see the kernel's publications for the first client's request.
  for (client in list(first, second)) {
    types <- vapply(iopub_until_idle(client, id), function(m) m$header$msg_type, "")
    expect_identical(types[[1]], "status")
    expect_true("execute_input" %in% types)
  }
  rm(first, second, client)
  expect_identical(capture.output(invisible(gc())), c(shutdown_lines, shutdown_lines))
})

test_that("a client with no kernel listening starts, never sees a heartbeat and is collected", {
  skip_if_not_installed("pbdZMQ")
  ports <- as.list(setNames(free_ports(5), c("hb", "iopub", "shell", "control", "stdin")))
  invisible(capture.output(client <- start_client(ports)))
  # The heartbeat flag stays false: the wait does not return, an interrupt ends it.
  # (R reports the time limit on the console as it interrupts the wait.)
  utils::capture.output(type = "message", waited <- tryCatch(
    within_seconds(0.5, call_routine("wait_for_hb", client)), error = identity))
  expect_match(conditionMessage(waited), "no answer within")
  expect_identical(call_routine("iopub_recv", client), "")
  rm(client)
  expect_identical(capture.output(invisible(gc())), shutdown_lines)
})

# An empty key is how Jupyter switches signing off; the kernel and the
# client must then agree on sending and checking no signatures at all.
test_that("the client key comes from the corvane.client_key option, an empty one signing nothing", {
  skip_if_not_installed("processx")
  skip_if_not_installed("pbdZMQ")
  for (key in c("a key of our own", "")) local({
    kernel <- start_kernel(key = key)
    on.exit(kernel$proc$kill(), add = TRUE)
    withr::local_options(corvane.client_key = key)
    invisible(capture.output(client <- start_client(kernel$ports)))
    within_seconds(30, call_routine("wait_for_hb", client))
    await_iopub(client)
    text <- request_text("execute_request", list(code = "cat('signed?\\n')", silent = FALSE))
    call_routine("client_exec_request", client, text)
    reply <- json(within_seconds(30, call_routine("client_exec_reply", client)))
    expect_identical(reply$content$status, "ok", label = key)
    published <- iopub_until_idle(client, json(text)$header$msg_id)
    streams <- Filter(function(m) identical(m$header$msg_type, "stream"), published)
    expect_identical(paste(vapply(streams, function(m) m$content$text, ""), collapse = ""),
                     "signed?\n", label = key)
    invisible(capture.output({ rm(client); gc() }))

    withr::local_options(corvane.client_key = 42)
    expect_error(start_client(kernel$ports), "option corvane.client_key must be a single string")
  })
})
