# The debugger front ends show (JupyterLab's, VS Code's): the Debug Adapter
# Protocol carried by debug_request on control, debug_reply and debug_event
# on iopub. A cell run while a client is attached is parsed with the file
# the front end names it by (dap_cell_path) as its srcfile, so srcrefs,
# stops and stack frames name the cell. Breakpoints on the cell's top-level
# lines stop at hooks placed before its top-level statements (R's own
# breakpoints live only inside functions); breakpoints inside functions are
# R's own, set with trace(), and stop in R's browser, whose console reads
# the client's commands answer (next is "n", stepIn "s", stepOut "f",
# continue "c"). While stopped, R serves the control channel itself.

dap <- new.env(parent = emptyenv())

# any seed does: front ends take it from debugInfo (an integer that R and JSON
# both keep exact)
dap_hash_seed <- 1192192263L
dap_suffix <- ".r"
dap_thread <- 1L

dap_reset <- function() {
  dap$attached <- FALSE
  dap$breakpoints <- list()        # cell path -> lines
  dap$traced <- list()             # cell path -> list(name, env, original, traced)
  dap$exception_filters <- character()
  dap$stop <- NULL                 # the frames of the current stop
  dap$refs <- list()               # variablesReference -> object
  dap$resume <- NULL
  dap$step_pending <- FALSE
  dap$step_targets <- list()
  dap$hit_line <- NULL
  invisible()
}

dap_prefix <- function() {
  if (is.null(dap$prefix)) dap$prefix <- paste0(normalizePath(tempdir()), "/cells/")
  dap$prefix
}

# As JupyterLab names a cell: prefix + murmur2(code, seed) + suffix.
dap_cell_path <- function(code) {
  hash <- .Call(`_CorvaneKernel_cell_source_hash`, code, dap_hash_seed)
  paste0(dap_prefix(), sprintf("%.0f", hash), dap_suffix)
}

dap_write_cell <- function(code) {
  path <- dap_cell_path(code)
  if (!file.exists(path)) {
    dir.create(dirname(path), recursive = TRUE, showWarnings = FALSE, mode = "0700")
    con <- file(path, "wb")
    on.exit(close(con))
    writeBin(charToRaw(enc2utf8(code)), con)
  }
  path
}

native_debug_state <- function(what, value = NULL) {
  .Call(`_CorvaneKernel_debug_state_routine`, what, value)
}

native_request_nesting <- function(enter) {
  .Call(`_CorvaneKernel_request_nesting`, kernel_state$handle, enter)
}

native_input_or_control <- function(prompt, password, resume) {
  .Call(`_CorvaneKernel_input_or_control`, kernel_state$handle, prompt, password, resume)
}

dap_seq <- function() as.integer(native_debug_state("seq"))

# ---- registered state -------------------------------------------------------

dap_info_body <- function() {
  breakpoints <- lapply(names(dap$breakpoints), function(path) {
    list(source = path, breakpoints = lapply(dap$breakpoints[[path]], function(line) list(line = line)))
  })
  list(isStarted = isTRUE(dap$attached), hashMethod = "Murmur2", hashSeed = dap_hash_seed,
       tmpFilePrefix = dap_prefix(), tmpFileSuffix = dap_suffix,
       breakpoints = dap_array(breakpoints),
       stoppedThreads = dap_array(if (!is.null(dap$stop)) list(dap_thread)),
       richRendering = TRUE,
       copyToGlobals = TRUE,
       exceptionPaths = dap_array(as.list(dap$exception_filters)))
}

# A JSON array, empty or not (an empty list would be an object).
dap_array <- function(items) {
  if (!length(items)) json_array(character()) else unname(items)
}

# What the control thread answers by itself, brought up to date.
dap_register <- function() {
  tryCatch(native_debug_state("debug_info", dap_info_body()),
           error = function(e) process_log("the debugger's state was not registered: ",
                                           conditionMessage(e)))
  invisible()
}

# ---- requests ---------------------------------------------------------------

debug_reply <- function(content) {
  seq <- content$seq
  command <- request_text(content$command)
  args <- content$arguments
  if (!is.list(args)) args <- list()
  handler <- dap_commands[[command]]
  result <- if (is.null(handler)) {
    simpleError(paste0("unknown debugger command: ", if (nzchar(command)) command else "(none)"))
  } else {
    tryCatch(handler(args), error = function(e) e,
             interrupt = function(e) simpleError("interrupted by the user"))
  }
  failed <- inherits(result, "error")
  reply <- list(
    type = "response",
    seq = dap_seq(),
    request_seq = if (is.numeric(seq) && length(seq) == 1L && !is.na(seq)) seq else 0L,
    success = !failed,
    command = command,
    body = if (failed || is.null(result)) json_object() else result
  )
  if (failed) reply$message <- conditionMessage(result)
  list(msg_type = "debug_reply", content = reply)
}

dap_event <- function(event, body = json_object()) {
  tryCatch(native_publish(kernel_state$handle, "debug_event",
                          list(seq = dap_seq(), type = "event", event = event, body = body)),
           error = function(e) process_log("a debugger event was not sent: ", conditionMessage(e)))
  invisible()
}

dap_initialize <- function(args) {
  list(supportsConfigurationDoneRequest = TRUE,
       supportsEvaluateForHovers = TRUE,
       supportsConditionalBreakpoints = FALSE,
       supportsSetVariable = FALSE,
       supportsExceptionInfoRequest = FALSE,
       supportsDelayedStackTraceLoading = FALSE,
       exceptionBreakpointFilters = list(list(filter = "error", label = "R errors",
                                              default = FALSE)))
}

dap_attach <- function(args) {
  dap$attached <- TRUE
  dap_register()
  dap_event("initialized")
  json_object()
}

dap_disconnect <- function(args) {
  for (path in names(dap$traced)) dap_untrace(path)
  stopped <- !is.null(dap$stop)
  dap_reset()
  dap_register()
  if (stopped) dap$resume <- "c"
  # the session is over for the client; R runs on as before it attached
  dap_event("terminated")
  json_object()
}

dap_dump_cell <- function(args) {
  code <- args$code
  if (!is.character(code) || length(code) != 1L || is.na(code)) stop("dumpCell needs the cell's code")
  list(sourcePath = dap_write_cell(code))
}

dap_source_path <- function(args) {
  path <- args$source$path
  if (!is.character(path) || length(path) != 1L || is.na(path) || !nzchar(path)) {
    stop("the request names no source path")
  }
  path
}

dap_set_breakpoints <- function(args) {
  path <- dap_source_path(args)
  lines <- vapply(if (is.list(args$breakpoints)) args$breakpoints else list(),
                  function(b) as.integer(if (is.numeric(b$line)) b$line else NA), 0L)
  if (!length(lines) && is.numeric(args$lines)) lines <- as.integer(args$lines)
  lines <- sort(unique(lines[!is.na(lines) & lines > 0L]))
  dap_untrace(path)
  dap$breakpoints[[path]] <- if (length(lines)) lines
  if (identical(path, dap$running_path)) dap$running_lines <- dap$breakpoints[[path]]
  dap_trace(path)
  dap_register()
  list(breakpoints = dap_array(lapply(lines, function(line) {
    list(verified = TRUE, line = line, source = list(path = path))
  })))
}

dap_set_exception_breakpoints <- function(args) {
  filters <- unlist(args$filters)
  dap$exception_filters <- if (is.character(filters)) intersect(filters, "error") else character()
  dap_register()
  list(breakpoints = dap_array(list()))
}

dap_source <- function(args) {
  path <- dap_source_path(args)
  # only the kernel's own cell files: the request names a path from outside
  if (!startsWith(normalizePath(path, mustWork = FALSE), dap_prefix()) || !file.exists(path)) {
    stop("no such source: ", path)
  }
  list(content = paste(readLines(path, warn = FALSE, encoding = "UTF-8"), collapse = "\n"))
}

dap_threads <- function(args) list(threads = list(list(id = dap_thread, name = "R")))

dap_stopped_frames <- function() {
  if (is.null(dap$stop)) stop("R is not stopped")
  dap$stop$frames
}

dap_frame <- function(id) {
  frames <- dap_stopped_frames()
  for (frame in frames) if (identical(as.integer(frame$id), as.integer(id))) return(frame)
  stop("no frame ", id)
}

dap_frame_env <- function(id) {
  if (is.null(id) || is.null(dap$stop)) return(globalenv())
  dap_frame(id)$env
}

dap_stack_trace <- function(args) {
  frames <- dap_stopped_frames()
  list(stackFrames = dap_array(lapply(frames, function(frame) {
    out <- list(id = frame$id, name = frame$name, line = frame$line, column = 1L)
    if (!is.null(frame$path)) out$source <- list(path = frame$path, name = basename(frame$path))
    out
  })), totalFrames = length(frames))
}

dap_scopes <- function(args) {
  env <- dap_frame_env(args$frameId)
  scopes <- list()
  if (!identical(env, globalenv())) {
    scopes <- list(list(name = "Locals", variablesReference = dap_ref(env), expensive = FALSE))
  }
  list(scopes = c(scopes, list(list(name = "Globals", variablesReference = dap_ref(globalenv()),
                                    expensive = FALSE))))
}

dap_variables <- function(args) {
  ref <- as.integer(args$variablesReference)
  if (length(ref) != 1L || is.na(ref) || ref < 1L || ref > length(dap$refs)) {
    stop("no variables under reference ", paste(ref, collapse = " "))
  }
  list(variables = dap_array(dap_children(dap$refs[[ref]])))
}

dap_evaluate <- function(args) {
  text <- args$expression
  if (!is.character(text) || length(text) != 1L || is.na(text)) stop("evaluate needs an expression")
  env <- dap_frame_env(args$frameId)
  # an interrupt ends this evaluation (its reply says so), not the stop
  result <- allowInterrupts(withVisible(eval(parse(text = text, keep.source = FALSE), env)))
  shown <- if (result$visible) dap_printed(result$value) else ""
  list(result = shown, type = dap_type(result$value),
       variablesReference = if (dap_expandable(result$value)) dap_ref(result$value) else 0L)
}

dap_printed <- function(value) {
  text <- utils::capture.output(print(value))
  paste(text, collapse = "\n")
}

dap_resume_with <- function(command) {
  force(command)
  function(args) {
    dap$resume <- command
    if (identical(command, "c")) list(allThreadsContinued = TRUE) else json_object()
  }
}

dap_pause <- function(args) json_object()

dap_inspect_variables <- function(args) {
  if (is.null(dap$stop)) dap$refs <- list()
  list(variables = dap_array(dap_children(globalenv())))
}

dap_rich_inspect <- function(args) {
  name <- args$variableName
  if (!is.character(name) || length(name) != 1L || is.na(name)) stop("no variable named")
  env <- dap_frame_env(args$frameId)
  if (!exists(name, envir = env)) stop("no variable ", name)
  value <- get(name, envir = env)
  bundle <- mime_bundle(value)
  metadata <- bundle_metadata(value, bundle)
  list(data = bundle, metadata = if (length(metadata)) metadata else json_object())
}

dap_copy_to_globals <- function(args) {
  src <- args$srcVariableName
  dst <- args$dstVariableName
  if (!is.character(src) || !is.character(dst) || length(src) != 1L || length(dst) != 1L) {
    stop("copyToGlobals needs srcVariableName and dstVariableName")
  }
  env <- dap_frame_env(args$srcFrameId)
  assign(dst, get(src, envir = env), envir = globalenv())
  json_object()
}

dap_commands <- list(
  initialize = dap_initialize,
  attach = dap_attach,
  launch = dap_attach,
  disconnect = dap_disconnect,
  terminate = dap_disconnect,
  configurationDone = function(args) json_object(),
  debugInfo = function(args) dap_info_body(),
  dumpCell = dap_dump_cell,
  setBreakpoints = dap_set_breakpoints,
  setExceptionBreakpoints = dap_set_exception_breakpoints,
  source = dap_source,
  threads = dap_threads,
  # JupyterLab's kernel sources panel: R cells are the only sources offered
  modules = function(args) list(modules = dap_array(list()), totalModules = 0L),
  stackTrace = dap_stack_trace,
  scopes = dap_scopes,
  variables = dap_variables,
  evaluate = dap_evaluate,
  "next" = dap_resume_with("n"),
  stepIn = dap_resume_with("s"),
  stepOut = dap_resume_with("f"),
  continue = dap_resume_with("c"),
  pause = dap_pause,
  inspectVariables = dap_inspect_variables,
  richInspectVariables = dap_rich_inspect,
  copyToGlobals = dap_copy_to_globals
)

# ---- variables --------------------------------------------------------------

dap_ref <- function(object) {
  dap$refs[length(dap$refs) + 1L] <- list(object)
  length(dap$refs)
}

dap_expandable <- function(x) {
  is.environment(x) || isS4(x) || (is.list(x) && length(x) > 0L)
}

dap_type <- function(x) {
  if (isS4(x)) return(class(x)[[1]])
  paste(class(x), collapse = "/")
}

dap_value_text <- function(x) {
  text <- tryCatch({
    if (is.atomic(x) && length(x) == 1L && is.null(attributes(x))) {
      if (is.character(x)) encodeString(x, quote = "\"") else format(x)
    } else if (is.data.frame(x)) {
      sprintf("data.frame: %d obs. of %d variables", nrow(x), ncol(x))
    } else if (is.environment(x)) {
      format(x)
    } else if (isS4(x)) {
      paste0("<S4 object of class ", class(x)[[1]], ">")
    } else {
      trimws(utils::capture.output(utils::str(x, max.level = 0L, give.attr = FALSE, vec.len = 3L))[[1]])
    }
  }, error = function(e) paste0("<", conditionMessage(e), ">"))
  if (!length(text)) text <- ""
  text <- paste(text, collapse = " ")
  if (nchar(text) > 200L) text <- paste0(substr(text, 1L, 197L), "...")
  text
}

dap_variable <- function(name, value, evaluate_name = name) {
  if (inherits(value, "dap_note")) {
    return(list(name = name, value = unclass(value), type = "", evaluateName = evaluate_name,
                variablesReference = 0L))
  }
  list(name = name, value = dap_value_text(value), type = dap_type(value),
       evaluateName = evaluate_name,
       variablesReference = if (dap_expandable(value)) dap_ref(value) else 0L)
}

# A binding's value: an active binding is shown as such rather than run; a
# promise is forced, as printing it in R's browser would.
dap_binding <- function(name, env) {
  if (bindingIsActive(name, env)) return(structure("<active binding>", class = "dap_note"))
  tryCatch(get(name, envir = env, inherits = FALSE),
           error = function(e) structure(paste0("<", conditionMessage(e), ">"), class = "dap_note"))
}

dap_children <- function(object) {
  if (is.environment(object)) {
    names <- sort(ls(object, all.names = FALSE))
    return(lapply(names, function(n) dap_variable(n, dap_binding(n, object))))
  }
  if (isS4(object)) {
    # an S4 object's slots are its attributes, less its class
    slots <- setdiff(names(attributes(object)), "class")
    return(lapply(slots, function(s) dap_variable(s, attr(object, s, exact = TRUE), paste0("@", s))))
  }
  if (is.list(object)) {
    names <- names(object)
    return(lapply(seq_along(object), function(i) {
      label <- if (!is.null(names) && nzchar(names[[i]])) names[[i]] else sprintf("[[%d]]", i)
      dap_variable(label, object[[i]])
    }))
  }
  list()
}

# ---- stops --------------------------------------------------------------

# A stop: tells the client, serves control until it resumes, and returns
# the browser command it resumed with ("n", "s", "f" or "c").
dap_stop <- function(reason, frames) suspendInterrupts({
  dap$refs <- list()
  dap$resume <- NULL
  dap$step_pending <- FALSE
  dap$stop <- list(frames = frames)
  native_debug_state("computing", FALSE)
  dap_register()
  on.exit({
    dap$stop <- NULL
    dap$refs <- list()
    if (isTRUE(dap$attached)) native_debug_state("computing", TRUE)
    dap_register()
    dap_event("continued", list(threadId = dap_thread, allThreadsContinued = TRUE))
  })
  dap_event("stopped", list(reason = reason, threadId = dap_thread, allThreadsStopped = TRUE))
  repeat {
    if (allowInterrupts(dap_wait_control())) serve_nested_control()
    if (!is.null(dap$resume)) break
    if (!isTRUE(dap$attached)) return("c")
  }
  resume <- dap$resume
  dap$resume <- NULL
  resume
})

# Waits for a control request, letting interrupts through: one ends the
# stop, and the cell, as at the browser's prompt.
dap_wait_control <- function() {
  polled <- pbdZMQ::zmq.poll(list(kernel_state$sockets$ctl), poll_in, timeout = 100L,
                             MC = poll_control)
  ready <- polled[[1]] > 0L && bitwAnd(pbdZMQ::zmq.poll.get.revents(1L), poll_in) != 0L
  if (!ready) Sys.sleep(0)   # takes a pending interrupt
  ready
}

# One control request served while a cell waits (stopped, or at an input
# prompt): the cell's request is current again afterwards. An interrupt
# meanwhile is for the cell, not this request: it waits for the cell's wait.
serve_nested_control <- function() suspendInterrupts({
  native_request_nesting(TRUE)
  on.exit(native_request_nesting(FALSE))
  request <- tryCatch(native_sock_recv(kernel_state$handle, "control"),
                      error = function(e) {
                        process_log("dropped a message on control: ", conditionMessage(e))
                        NULL
                      })
  if (is.null(request)) return(invisible())
  post_reply(handle_request(request, "control"), "control")
  invisible()
})

# The frames of a stop, innermost first, from the calls on the stack: the
# user's frames (functions the user defined) and the cell's top level.
# `line`: where the innermost frame stands when the stack cannot say.
dap_frames <- function(calls, envs, functions, line = NULL) {
  range <- user_frame_range(calls, functions)
  top <- user_code_position(calls, functions)
  if (top == 0L) return(list())
  kept <- range[vapply(range, function(i) {
    f <- functions[[i]]
    is.function(f) && !is.primitive(f) && !is.null(environment(f)) &&
      identical(topenv(environment(f)), globalenv())
  }, FALSE)]
  positions <- c(top, kept)
  frames <- lapply(seq_along(positions), function(k) {
    i <- positions[[k]]
    ref <- if (i + 1L <= length(calls)) attr(calls[[i + 1L]], "srcref")
    innermost <- k == length(positions)
    if (innermost && !is.null(line)) ref <- NULL
    where <- if (!is.null(ref)) ref[[1L]] else if (!is.null(line)) line$line else 0L
    path <- if (!is.null(ref)) attr(ref, "srcfile")$filename else if (!is.null(line)) line$path
    if (is.null(ref) && is.null(line) && i == top && !is.null(dap$current_line)) {
      # the cell's top level stands at the last statement its hooks saw
      where <- dap$current_line
      path <- dap$running_path
    }
    list(id = as.integer(k), name = if (i == top) "<cell>" else dap_call_name(calls[[i]]),
         line = as.integer(where), path = path,
         env = if (i == top) globalenv() else envs[[i]])
  })
  frames <- rev(frames)
  for (k in seq_along(frames)) frames[[k]]$id <- as.integer(k)
  frames
}

# The stack up to the function that asks: the calls, frames and functions.
dap_stack <- function() {
  n <- sys.nframe() - 1L
  if (n < 1L) return(list(calls = list(), envs = list(), functions = list()))
  frames <- seq_len(n)
  list(calls = lapply(frames, sys.call), envs = lapply(frames, sys.frame),
       functions = lapply(frames, function(i) tryCatch(sys.function(i), error = function(e) NULL)))
}

dap_call_name <- function(call) {
  head <- call[[1L]]
  if (is.name(head)) return(as.character(head))
  text <- paste(deparse(head, nlines = 1L), collapse = "")
  if (nchar(text) > 40L) "<anonymous>" else text
}

# R's browser asks for a command while a client is attached: the client's
# next command answers it.
dap_browser_read <- function(prompt) {
  stack <- dap_stack()
  line <- dap$hit_line
  dap$hit_line <- NULL
  dap$hit_at <- if (!is.null(line)) list(line$line, line$path)
  reason <- if (!is.null(line)) "breakpoint" else if (isTRUE(dap$step_pending)) "step" else "breakpoint"
  # R's browser stands where the call of its console read was made
  here <- attr(stack$calls[[length(stack$calls) - 1L]], "srcref")
  if (is.null(line) && !is.null(here)) {
    line <- list(line = here[[1L]], path = attr(here, "srcfile")$filename)
  }
  frames <- dap_frames(stack$calls, stack$envs, stack$functions, line)
  # The browser a breakpoint opens stands before its statement, and R's
  # first step stops at that same statement: the client's step goes on.
  again <- dap$step_again
  dap$step_again <- NULL
  if (!is.null(again) && length(frames) && identical(again$at, dap_frame_at(frames[[1L]])) &&
      identical(again$depth, length(frames))) {
    return(again$command)
  }
  command <- dap_stop(reason, frames)
  dap$step_pending <- !identical(command, "c")
  if (identical(reason, "breakpoint") && !is.null(dap$hit_at) && !identical(command, "c")) {
    dap$step_again <- list(at = dap$hit_at, depth = length(frames), command = command)
  }
  dap$hit_at <- NULL
  command
}

dap_frame_at <- function(frame) list(frame$line, frame$path)

# The hook before each top-level statement of a cell run with a client
# attached: stops there at a breakpoint, or after a step. It also runs
# before every statement of a top-level loop, so when it does not stop it
# only looks at two fields.
dap_line_hook <- function(line, statement) {
  dap$current_line <- line
  if (isTRUE(dap$step_pending) || line %in% dap$running_lines) dap_line_stop(line, statement)
  else if (length(dap$step_targets)) dap_clear_step_targets()
  invisible()
}

dap_line_stop <- function(line, statement) suspendInterrupts({
  path <- dap$running_path
  if (is.null(path)) return(invisible())
  at_breakpoint <- line %in% dap$running_lines
  dap_clear_step_targets()
  stack <- dap_stack()
  frames <- dap_frames(stack$calls, stack$envs, stack$functions, list(line = line, path = path))
  command <- dap_stop(if (at_breakpoint) "breakpoint" else "step", frames)
  dap$step_pending <- command %in% c("n", "s")
  if (identical(command, "s")) dap_step_into(statement, parent.frame(2L))
  invisible()
})

# Stepping into a top-level statement: its first call of a user's function
# opens R's browser there.
dap_step_into <- function(statement, env) {
  for (name in unique(all.names(statement))) {
    f <- get0(name, envir = env, mode = "function")
    if (is.null(f) || is.primitive(f) || !identical(topenv(environment(f)), globalenv())) next
    where <- dap_binding_env(name, env)
    if (is.null(where)) next
    debugonce(get(name, envir = where))
    dap$step_targets[[length(dap$step_targets) + 1L]] <- get(name, envir = where)
  }
}

dap_binding_env <- function(name, env) {
  while (!identical(env, emptyenv())) {
    if (exists(name, envir = env, inherits = FALSE)) return(env)
    env <- parent.env(env)
  }
  NULL
}

dap_clear_step_targets <- function() {
  for (f in dap$step_targets) if (isdebugged(f)) undebug(f)
  dap$step_targets <- list()
}

# Breakpoints inside functions are R's own, set as trace() sets them: the
# statement of the line becomes { .doTrace(tracer); statement }, so R's
# browser opens in the function's frame and steps on from there. Each line
# gets a tracer of its own, which names the line the stop is at.
dap_trace_hit <- function(line, path) dap$hit_line <- list(line = line, path = path)

dap_trace <- function(path) {
  lines <- dap$breakpoints[[path]]
  if (!length(lines) || !isTRUE(dap$attached)) return(invisible())
  found <- list()
  for (line in lines) {
    locations <- tryCatch(suppressWarnings(utils::findLineNum(path, line, nameonly = FALSE,
                                                              envir = globalenv(),
                                                              lastenv = globalenv())),
                          error = function(e) list())
    for (loc in locations) {
      if (!is.environment(loc$env) || !is.character(loc$name)) next
      key <- loc$name
      if (is.null(found[[key]])) found[[key]] <- list(name = loc$name, env = loc$env, steps = list())
      found[[key]]$steps[[length(found[[key]]$steps) + 1L]] <- list(at = loc$at, line = line)
    }
  }
  for (f in found) {
    traced <- tryCatch(dap_traced_copy(get(f$name, envir = f$env), f$steps, path),
                       error = function(e) NULL)
    if (is.null(traced)) next
    original <- get(f$name, envir = f$env)
    assign(f$name, traced, envir = f$env)
    dap$traced[[path]][[length(dap$traced[[path]]) + 1L]] <-
      list(name = f$name, env = f$env, original = original, traced = traced)
  }
  invisible()
}

dap_traced_copy <- function(f, steps, path) {
  code <- body(f)
  # deeper statements first: wrapping one moves only what lies inside it
  order <- order(-vapply(steps, function(s) length(s$at), 0L))
  for (step in steps[order]) {
    at <- as.integer(step$at)
    tracer <- bquote({
      .(dap_trace_hit)(.(step$line), .(path))
      browser(skipCalls = 4L)
    })
    block <- call("{", as.call(list(base::.doTrace, tracer)), code[[at]])
    ref <- dap_statement_srcref(code, at)
    if (!is.null(ref)) attr(block, "srcref") <- list(ref, ref, ref)
    code[[at]] <- block
  }
  copy <- f
  body(copy) <- code
  attributes(copy) <- attributes(f)
  environment(copy) <- environment(f)
  copy
}

# The srcref of the statement at `at` in a function's body: its block keeps
# the srcrefs of its statements.
dap_statement_srcref <- function(code, at) {
  parent <- if (length(at) > 1L) code[[at[-length(at)]]] else code
  refs <- attr(parent, "srcref")
  last <- at[[length(at)]]
  if (is.list(refs) && last <= length(refs)) refs[[last]]
}

dap_untrace <- function(path) {
  for (f in dap$traced[[path]]) {
    now <- get0(f$name, envir = f$env, inherits = FALSE)
    if (identical(now, f$traced)) assign(f$name, f$original, envir = f$env)
  }
  dap$traced[[path]] <- NULL
  invisible()
}

# Breakpoints in the functions of cells with breakpoints, set again on the
# functions a cell just (re)defined.
dap_retrace <- function() {
  for (path in names(dap$breakpoints)) {
    dap_untrace(path)
    dap_trace(path)
  }
}

# ---- cells ------------------------------------------------------------------

# The cell's srcfile when a client is attached, else NULL.
dap_cell_source <- function(code) {
  if (!isTRUE(dap$attached)) return(NULL)
  path <- tryCatch(dap_write_cell(code), error = function(e) dap_cell_path(code))
  srcfilecopy(path, strsplit(code, "\n", fixed = TRUE)[[1L]], isFile = TRUE)
}

# Each top-level statement gets the line hook before it, and in a cell with
# breakpoints so does each statement of the blocks of top-level if, for,
# while, repeat and braces (a loop's hooks cost it a few microseconds a
# turn, which a cell without breakpoints need not pay: a step out of a
# function then stops after the loop).
dap_instrument <- function(exprs, blocks = TRUE) {
  refs <- attr(exprs, "srcref")
  out <- exprs
  for (i in seq_along(exprs)) {
    ref <- refs[[i]]
    statement <- if (blocks) dap_instrument_blocks(exprs[[i]]) else exprs[[i]]
    out[[i]] <- dap_hooked(statement, ref)
  }
  attr(out, "srcref") <- refs
  out
}

dap_hooked <- function(statement, ref) {
  if (is.null(ref)) return(statement)
  hook <- as.call(list(dap_line_hook, ref[[1L]], as.call(list(quote, statement))))
  block <- as.call(list(as.name("{"), hook, statement))
  attr(block, "srcref") <- list(ref, ref, ref)
  block
}

dap_instrument_blocks <- function(expr) {
  if (!is.call(expr)) return(expr)
  head <- expr[[1L]]
  if (!is.name(head)) return(expr)
  name <- as.character(head)
  if (identical(name, "{")) {
    refs <- attr(expr, "srcref")
    if (length(expr) < 2L || length(refs) != length(expr)) return(expr)
    parts <- list(head)
    new_refs <- list(refs[[1L]])
    for (j in 2:length(expr)) {
      parts[[length(parts) + 1L]] <- dap_hooked(dap_instrument_blocks(expr[[j]]), refs[[j]])
      new_refs[[length(new_refs) + 1L]] <- refs[[j]]
    }
    block <- as.call(parts)
    attributes(block) <- attributes(expr)
    attr(block, "srcref") <- new_refs
    return(block)
  }
  if (name %in% c("if", "for", "while", "repeat")) {
    for (j in seq_along(expr)[-1L]) {
      part <- expr[[j]]
      if (is.call(part)) expr[[j]] <- dap_instrument_blocks(part)
    }
  }
  expr
}

# After a top-level statement: the functions it defined get the breakpoints
# set on their lines.
dap_defined <- function(ref) {
  path <- dap$running_path
  lines <- dap$breakpoints[[path]]
  if (is.null(ref) || !length(lines) || !any(lines > ref[[1L]] & lines <= ref[[3L]])) {
    return(invisible())
  }
  dap_untrace(path)
  dap_trace(path)
}

# Called as a cell starts and ends.
dap_cell_begins <- function(path) {
  dap$running_path <- path
  dap$running_lines <- dap$breakpoints[[path]]
  dap$current_line <- NULL
  dap$step_pending <- FALSE
  native_debug_state("take_pause")
  native_debug_state("computing", TRUE)
}

dap_cell_ends <- function() {
  dap$running_path <- NULL
  dap$running_lines <- NULL
  dap$step_pending <- FALSE
  dap_clear_step_targets()
  native_debug_state("computing", FALSE)
  native_debug_state("take_pause")
}

# ---- errors and pauses ------------------------------------------------------

# options: stop on an error while a client asks for it (setExceptionBreakpoints).
dap_error_stop <- function() {
  if (!isTRUE(dap$attached) || !length(dap$exception_filters)) return(invisible())
  stack <- dap_stack()
  dap_stop("exception", dap_frames(stack$calls, stack$envs, stack$functions))
  invisible()
}

# An interrupt that a pause asked for: the cell stops where it is, and goes
# on when the client continues.
dap_interrupted <- function(condition) {
  if (!isTRUE(dap$attached) || !isTRUE(native_debug_state("take_pause"))) return(invisible())
  stack <- dap_stack()
  command <- dap_stop("pause", dap_frames(stack$calls, stack$envs, stack$functions))
  dap$step_pending <- !identical(command, "c")
  invokeRestart("resume")
}
