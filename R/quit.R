# quit() and q() in a cell would end the R process under the front end,
# which would see its kernel die. A kernel ends when its front end asks for it
# (shutdown_request), so while a request is served both only ask the front
# end to leave: the "ask_exit" payload, on which a console front end closes
# and a notebook does nothing. Everywhere else, the kernel's own exit
# included, they end R as always.

quit_hint <- paste(
  "quit() does not stop this kernel: it asked the front end to close.",
  "To stop the kernel, shut it down from the front end (for example",
  "Kernel > Shut Down); to start afresh, restart it (Kernel > Restart).")

# Same formals as base::quit, so that every call that R accepts is accepted.
quit_from_cell <- function(save = "default", status = 0, runLast = TRUE) {
  if (!isTRUE(kernel_state$serving)) {
    return(kernel_state$base_quit(save = save, status = status, runLast = runLast))
  }
  queue_payload(list(source = "ask_exit", keepkernel = FALSE))
  notebook_note(quit_hint)
  invisible()
}

install_quit_handler <- function() {
  if (is.null(kernel_state$base_quit)) kernel_state$base_quit <- get("quit", baseenv())
  replace_in_base("quit", quit_from_cell)
  replace_in_base("q", quit_from_cell)
}
