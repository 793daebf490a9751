# A kernel in this process for the comm routines. Requests reach its shell
# socket from a pbdZMQ DEALER, signed like any front end's, so comm_request
# serves real messages.

comm_kernel <- function() {
  ports <- integer()
  while (length(ports) < 5) {
    utils::capture.output(type = "message", port <- pbdZMQ::random_open_port())
    ports <- unique(c(ports, port))
  }
  key <- "comm-test-key"
  path <- write_connection_file(
    transport = "tcp", ip = "127.0.0.1", key = key, signature_scheme = "hmac-sha256",
    hb_port = ports[1], iopub_port = ports[2], shell_port = ports[3],
    control_port = ports[4], stdin_port = ports[5]
  )
  handle <- call_routine("init_kernel", path)
  call_routine("boot_kernel", handle)
  context <- pbdZMQ::zmq.ctx.new()
  shell <- pbdZMQ::zmq.socket(context, pbdZMQ::ZMQ.ST()$DEALER)
  pbdZMQ::zmq.connect(shell, paste0("tcp://127.0.0.1:", ports[3]))
  list(handle = handle, key = key, shell = shell, context = context)
}

# Sends one request and lets the kernel receive it; returns its header.
serve <- function(kernel, msg_type, content) {
  json <- function(x) as.character(jsonlite::toJSON(x, auto_unbox = TRUE, null = "null"))
  header <- list(msg_id = paste0("m", sample.int(1e6, 1)), msg_type = msg_type,
                 session = "s", username = "u", date = "2020-01-01T00:00:00Z", version = "5.2")
  parts <- c(json(header), "{}", "{}", json(content))
  signature <- digest::hmac(kernel$key, paste0(parts, collapse = ""), "sha256")
  frames <- lapply(c("<IDS|MSG>", signature, parts), charToRaw)
  pbdZMQ::zmq.send.multipart(kernel$shell, frames, serialize = FALSE)
  request <- call_routine("sock_recv", kernel$handle, "shell")
  expect_identical(request$message_type, msg_type)
  header
}
