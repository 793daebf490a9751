# R's debugger in a cell. When code enters R's browser (browser(), debug(),
# debugonce(), trace(f, browser), a breakpoint, recover()), the browser reads
# its commands from the console; the library hands every console read made
# during a cell to console_read(), which asks the front end on the stdin
# channel with R's own prompt ("Browse[1]> "). R itself then evaluates the
# answer in the browser's frame and honours its commands (n, s, f, c, cont,
# where, help, an empty line); its output goes live to the cell.
#
# A front end that does not take input gets what R gives a script: the end
# of input, on which the browser goes on; a note says so once per cell.

install_debugger <- function() {
  kernel_state$evaluating_cell <- FALSE
  native_console_reader(console_read)
  dap_reset()
  dap_register()
  tryCatch(native_debug_state("kernel_info", kernel_info_reply()$content),
           error = function(e) process_log("kernel_info is left to R: ", conditionMessage(e)))
  invisible()
}

# The cell's evaluation, with the way out that the browser's Q takes: R's
# own Q jumps to R's top level, which in the kernel is outside its loop.
# `...`: more restarts, established with it (one call less in every cell).
with_browser_quit <- function(expr, ...) {
  kernel_state$evaluating_cell <- TRUE
  kernel_state$input_refusal_noted <- FALSE
  prompts <- native_console_prompts(TRUE)
  on.exit({
    kernel_state$evaluating_cell <- FALSE
    native_console_prompts(prompts)
  })
  withRestarts(expr, corvane_browser_quit = function(outcome = list(status = "ok")) outcome, ...)
}

# A string for R's console reader: the line typed, NA for the end of input,
# or NULL to leave the read to R (outside a cell).
console_read <- function(prompt) {
  if (!isTRUE(kernel_state$evaluating_cell)) return(NULL)
  # an attached debugger's client takes the browser's commands
  if (isTRUE(dap$attached)) return(dap_browser_read(prompt))
  if (!input_allowed()) {
    note_no_input("the browser")
    return(NA_character_)
  }
  answer <- tryCatch(read_input_line(prompt, "the browser"), error = function(e) e)
  if (inherits(answer, "error")) {
    # An error here would only bring the browser back to its prompt, for
    # ever: the evaluation ends instead.
    message <- conditionMessage(answer)
    invokeRestart("corvane_browser_quit",
                  cell_error("error", message, paste0("Error in the browser: ", message)))
  }
  command <- trimws(answer)
  if (identical(command, "Q")) invokeRestart("corvane_browser_quit")
  if (identical(command, "where")) {
    show_where(sys.calls())
    return("invisible()")
  }
  answer
}

# The browser's `where`, as R writes it but with the cell's own calls only:
# R's would list the kernel's forty-odd frames below them.
show_where <- function(calls) {
  functions <- sys.function_list()
  calls <- calls[-length(calls)]   # console_read itself
  frames <- user_frames(calls, functions)
  if (!length(frames)) return(invisible())
  frames <- rev(frames)
  lines <- vapply(seq_along(frames), function(i) {
    call <- calls[[frames[[i]]]]
    text <- paste(deparse(call, width.cutoff = 500L, nlines = 1L), collapse = "")
    srcref <- attr(call, "srcref")
    file <- if (!is.null(srcref)) attr(srcref, "srcfile")$filename
    if (is.null(file)) return(sprintf("where %d: %s", i, text))
    sprintf("where %d at %s#%d: %s", i, basename(file), srcref[[1L]], text)
  }, "")
  cat(paste0(lines, "\n"), "\n", sep = "")
  invisible()
}

note_no_input <- function(what) {
  if (isTRUE(kernel_state$input_refusal_noted)) return(invisible())
  kernel_state$input_refusal_noted <- TRUE
  notebook_note("[", what, " needs input, which this front end does not send: ",
                "the code runs on]")
  invisible()
}

# options(error = recover): errors in a cell are caught by the kernel, so R
# never runs the option itself. The kernel offers recover()'s menu of the
# cell's own frames from the error's handler, while those frames still
# exist; other error options are left alone (they may quit R, as scripts
# ask).
run_error_option <- function(e) {
  if (!is_recover(getOption("error")) || !isTRUE(kernel_state$evaluating_cell)) return(invisible())
  if (!input_allowed()) {
    note_no_input("recover()")
    return(invisible())
  }
  calls <- sys.calls()
  frames <- user_frames(calls, sys.function_list())
  if (!length(frames)) return(invisible())
  # The error itself is the cell's error output, shown once the menu ends.
  labels <- utils::limitedLabels(calls[frames])
  # Q in a browser opened from here ends the menu; the error ends the cell.
  withRestarts(repeat {
    which <- utils::menu(labels, title = "\nEnter a frame number, or 0 to exit  ")
    if (!which) break
    # The browser names the call it was "Called from" by counting frames
    # out from the evaluation that shares the chosen frame's environment:
    # do.call's own and those between here and the chosen frame.
    frame <- frames[[which]]
    do.call("browser", list(skipCalls = length(sys.calls()) + 4L - frame),
            envir = sys.frame(frame))
  }, corvane_browser_quit = function(...) NULL)
  invisible()
}

is_recover <- function(option) {
  if (is.function(option)) return(identical(option, utils::recover))
  if (is.call(option) && length(option) == 1L) {
    # options() keeps a function as a call of it
    head <- option[[1L]]
    return(identical(head, utils::recover) || identical(head, quote(recover)) ||
             identical(head, quote(utils::recover)))
  }
  FALSE
}

# The frame numbers of the cell's own calls, up to the call that raised the
# error: after the kernel's evaluation frames, before R's condition machinery.
user_frames <- function(calls, functions = list()) {
  keep <- user_frame_range(calls, functions)
  raised <- keep[vapply(keep, function(i) is_base_function(functions, i, "stop"), FALSE)]
  if (length(raised)) keep <- keep[keep < raised[[1]]]
  keep
}

native_console_reader <- function(reader) .Call(`_CorvaneKernel_console_reader`, reader)
native_console_prompts <- function(on) .Call(`_CorvaneKernel_console_prompts`, on)
