# Thin wrappers over the library's registered routines. The routine objects
# come from useDynLib(.registration = TRUE); everything else in the package
# talks to the library only through these.

native_init_kernel <- function(connection_file) {
  .Call(`_CorvaneKernel_init_kernel`, connection_file)
}

native_boot_kernel <- function(kernel) .Call(`_CorvaneKernel_boot_kernel`, kernel)

native_sock_recv <- function(kernel, channel) {
  .Call(`_CorvaneKernel_sock_recv`, kernel, channel)
}

native_post_handle <- function(kernel, reply, channel) {
  .Call(`_CorvaneKernel_post_handle`, kernel, reply, channel)
}

native_rebroadcast_input <- function(kernel, code, count) {
  .Call(`_CorvaneKernel_rebroadcast_input`, kernel, code, as.integer(count))
}

# Any iopub message, with the current request as its parent.
native_publish <- function(kernel, msg_type, content, metadata = NULL) {
  .Call(`_CorvaneKernel_publish`, kernel, msg_type, content, metadata)
}

# One line from the front end on the stdin channel; waits until it answers.
native_input_request <- function(kernel, prompt, password = FALSE) {
  .Call(`_CorvaneKernel_input_request`, kernel, prompt, password)
}

# The kernel runs this R process: the control thread then answers interrupts
# and shutdowns while R computes. Before native_boot_kernel only.
native_kernel_owns_process <- function(kernel) {
  .Call(`_CorvaneKernel_kernel_owns_process`, kernel)
}

# TRUE once the launcher that started this process (and named itself in
# JPY_PARENT_PID) is gone.
native_launcher_gone <- function() .Call(`_CorvaneKernel_launcher_gone`)

# The SVG device keeping its page for R: when it closes, `page$svg` holds the
# document, or `page$over_limit` is TRUE for a page that grew past `limit`
# bytes (Inf: no limit).
native_capture_device <- function(page, bg, width, height, pointsize, limit = Inf,
                                  standalone = FALSE,
                                  aliases = list(system = list(), user = list())) {
  .Call(`_CorvaneKernel_cvk_capture_device`, bg, as.double(width), as.double(height),
        as.double(pointsize), standalone, aliases, as.double(limit), page)
}

# Device `which` stops at an interrupt inside its drawing operations, and
# counts the pages it starts in `record$pages` when `record` is an environment.
native_watch_device <- function(which, record = NULL) {
  .Call(`_CorvaneKernel_cvk_watch_device`, as.integer(which), record)
}

native_filter_comms <- function(target_name) {
  .Call(`_CorvaneKernel_filter_comms`, target_name)
}

native_comm_request <- function(action) {
  .Call(`_CorvaneKernel_comm_request`, action)
}

# The running request's header; requests held aside and made current again
# while a cell serves its widgets (widgets_interact.R).
native_comm_r_request <- function(action) .Call(`_CorvaneKernel_comm_r_request`, action)
