# Reading input from the user. When the running request allows it
# (allow_stdin), the functions that ask the user send an input request to
# the front end on the stdin channel and go on with its answer. Otherwise
# they fail at once: outside an interactive session R's own readline() would
# return "" without waiting and silently feed wrong answers to the code.

input_allowed <- function() isTRUE(kernel_state$allow_stdin) && !is.null(kernel_state$handle)

# One line typed by the user, after everything the cell printed so far (the
# prompt of menu(), say) has reached the front end.
read_input_line <- function(prompt = "", what = "readline()") {
  if (!input_allowed()) {
    stop(what, ": the front end does not accept input for this request; ",
         "pass the value in code instead", call. = FALSE)
  }
  prompt <- utf8_text(paste(as.character(prompt), collapse = ""))
  answer <- NULL
  sent <- publish_ordered(function() answer <<- await_input_line(prompt))
  # user code diverts output: nothing to order against
  if (!isTRUE(sent)) answer <- await_input_line(prompt)
  answer
}

# The front end's answer; control requests that come meanwhile (a debugger
# that attaches while the cell waits at the browser's prompt) are served.
await_input_line <- function(prompt) {
  resume <- FALSE
  repeat {
    answer <- native_input_or_control(prompt, FALSE, resume)
    if (!is.null(answer)) return(answer)
    serve_nested_control()
    resume <- TRUE
  }
}

kernel_readline <- function(prompt = "") read_input_line(prompt)

kernel_menu <- function(choices, graphics = FALSE, title = NULL) {
  if (!input_allowed()) read_input_line(what = "menu()")
  nc <- length(choices)
  if (length(title) && nzchar(title[1L])) cat(title[1L], "\n\n", sep = "")
  cat(paste0(format(seq_len(nc)), ": ", choices), sep = "\n")
  repeat {
    answer <- menu_choice(read_input_line("Selection: ", "menu()"), choices)
    if (!is.na(answer) && answer >= 0L && answer <= nc) return(answer)
    cat("Enter an item from the menu, or 0 to exit\n")
  }
}

# As R's console menu reads an answer: a number is the item's number, any
# other text picks the item it names exactly; NA when it names none.
menu_choice <- function(answer, choices) {
  answer <- trimws(answer)
  if (grepl("^[0-9]+$", answer)) return(suppressWarnings(as.integer(answer)))
  match(answer, as.character(choices))
}

kernel_select_list <- function(choices, preselect = NULL, multiple = FALSE, title = NULL,
                               graphics = getOption("menu.graphics")) {
  if (!input_allowed()) read_input_line(what = "select.list()")
  if (!multiple) {
    res <- kernel_menu(choices, FALSE, title)
    return(if (res < 1L || res > length(choices)) "" else choices[res])
  }
  nc <- length(choices)
  if (length(title) && nzchar(title[1L])) cat(title[1L], "\n", sep = "")
  marked <- if (is.null(preselect)) rep.int(FALSE, nc) else choices %in% preselect
  cat(paste0(format(seq_len(nc)), ": ", ifelse(marked, "+", " "), " ", choices), sep = "\n")
  repeat {
    text <- read_input_line("Enter one or more numbers separated by spaces, or an empty line to cancel\n",
                            "select.list()")
    picks <- suppressWarnings(as.integer(strsplit(trimws(text), "[[:space:],]+")[[1]]))
    if (!length(picks)) return(character())
    if (!anyNA(picks) && all(picks >= 1L & picks <= nc)) return(choices[unique(picks)])
    cat("invalid input, please try again\n")
  }
}

# The console reading that R code does through the standard input: lines until
# `n` are read or, for n < 0, until an empty line (as scan() on the console
# ends).
is_stdin <- function(con) {
  (is.character(con) && length(con) == 1L && con %in% c("stdin", "")) ||
    (inherits(con, "connection") && identical(as.integer(unclass(con))[[1]], 0L))
}

read_input_lines <- function(n, what) {
  lines <- character()
  repeat {
    if (n >= 0L && length(lines) >= n) break
    line <- read_input_line("", what)
    if (n < 0L && !nzchar(line)) break
    lines <- c(lines, line)
  }
  lines
}

make_read_lines <- function(original) {
  force(original)
  function(con = stdin(), n = -1L, ok = TRUE, warn = TRUE, encoding = "unknown",
           skipNul = FALSE) {
    if (is_stdin(con) && !identical(con, "")) return(read_input_lines(as.integer(n), "readLines()"))
    original(con, n, ok, warn, encoding, skipNul)
  }
}

# scan() keeps its own arguments; only reading from the console changes.
make_scan <- function(original) {
  scan_fn <- original
  body(scan_fn) <- substitute({
    call <- match.call()
    call[[1L]] <- ORIGINAL
    # scan(text = ) reads its text, whatever `file` says
    if (missing(text) && is_stdin(file)) {
      lines <- read_input_lines(if (nlines > 0) as.integer(nlines) else -1L, "scan()")
      call$file <- textConnection(lines)
      call$nlines <- NULL
    }
    eval(call, parent.frame())
  }, list(ORIGINAL = original))
  environment(scan_fn) <- environment(make_scan)
  scan_fn
}

install_input_functions <- function() {
  originals <- kernel_state$input_originals
  if (is.null(originals)) {
    originals <- list(readLines = base::readLines, scan = base::scan)
    kernel_state$input_originals <- originals
  }
  replacements <- list(
    base = list(readline = kernel_readline,
                readLines = make_read_lines(originals$readLines),
                scan = make_scan(originals$scan)),
    utils = list(menu = kernel_menu, select.list = kernel_select_list)
  )
  for (pkg in names(replacements)) {
    envs <- list(asNamespace(pkg))
    attached <- paste0("package:", pkg)
    if (attached %in% search()) envs <- c(envs, list(as.environment(attached)))
    for (name in names(replacements[[pkg]])) {
      for (env in envs) replace_function(name, replacements[[pkg]][[name]], env)
    }
  }
}
