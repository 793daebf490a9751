# Small helpers that several parts of the kernel share: text as it goes out
# on the wire, the JSON shapes the converter cannot guess, members of
# requests, and the bindings the kernel puts in the place of R's own.

or_else <- function(value, default) if (is.null(value)) default else value

# Text that goes out must be valid UTF-8, or the whole message is lost.
utf8_text <- function(x) {
  x <- enc2utf8(as.character(x))
  bad <- !validUTF8(x)
  if (any(bad)) x[bad] <- iconv(x[bad], "UTF-8", "UTF-8", sub = "\ufffd")
  x
}

# A text member of a request, "" when absent or not a single string.
request_text <- function(x) {
  if (is.character(x) && length(x) == 1L && !is.na(x)) x else ""
}

# A request's cursor_pos in `code`: its end when absent or not a number.
request_cursor <- function(x, code) {
  if (is.numeric(x) && length(x) == 1L && !is.na(x)) x else nchar(code)
}

# A whole-number member of a request, `default` when absent or not a number.
number_or <- function(x, default) {
  if (is.numeric(x) && length(x) == 1L && !is.na(x)) as.integer(x) else default
}

# Forces a JSON array even for a single element: the converter drops this
# marker on its array path.
json_array <- function(x) {
  x <- as.character(x)
  if (length(x) == 1L) c(x, "__corvane_vec_ignore_hack__") else x
}

# An empty JSON object; a bare list() would go out as an array.
json_object <- function() structure(list(), names = character())

html_escape <- function(text) {
  text <- gsub("&", "&amp;", text, fixed = TRUE)
  text <- gsub("<", "&lt;", text, fixed = TRUE)
  gsub(">", "&gt;", text, fixed = TRUE)
}

# The line that holds `cursor` (a 0-based count of characters into `code`)
# and the cursor's place in it.
cursor_line <- function(code, cursor) {
  chars <- strsplit(code, "", fixed = TRUE)[[1]]
  cursor <- max(0L, min(as.integer(cursor), length(chars)))
  before <- chars[seq_len(cursor)]
  newlines <- which(before == "\n")
  line_start <- if (length(newlines)) max(newlines) else 0L
  rest <- chars[seq_along(chars) > line_start]
  line_end <- match("\n", rest)
  line <- if (is.na(line_end)) rest else rest[seq_len(line_end - 1L)]
  list(text = paste(line, collapse = ""), offset = line_start,
       cursor = cursor - line_start)
}

# The user's Jupyter data directory, found as Jupyter finds it.
jupyter_data_dir <- function() {
  data <- Sys.getenv("JUPYTER_DATA_DIR")
  if (nzchar(data)) return(data)
  xdg <- Sys.getenv("XDG_DATA_HOME")
  if (nzchar(xdg)) file.path(xdg, "jupyter")
  else file.path(path.expand("~"), ".local", "share", "jupyter")
}

is_open <- function(con) !is.null(con) && isTRUE(tryCatch(isOpen(con), error = function(e) FALSE))

# Puts `value` in the place of the binding `name` in `env`, which R may have
# locked (a namespace, the base environment): unlocked for the assignment,
# locked again after it. unlockBinding() is looked up at run time, as R's
# checks ask of code that changes other packages' bindings.
replace_binding <- function(name, value, env) {
  locked <- bindingIsLocked(name, env)
  if (locked) (get("unlockBinding", baseenv()))(name, env)
  assign(name, value, envir = env)
  if (locked) lockBinding(name, env)
  invisible()
}

# A function of another package replaced where `env` holds it; FALSE when
# `env` has no such binding.
replace_function <- function(name, value, env) {
  if (!exists(name, envir = env, inherits = FALSE)) return(invisible(FALSE))
  replace_binding(name, value, env)
  invisible(TRUE)
}

# The base namespace reads the same bindings as the base environment, so
# base::quit() and a package's quit() find the replacement too.
replace_in_base <- function(name, value) {
  if (identical(get(name, baseenv()), value)) return(invisible())
  replace_binding(name, value, baseenv())
}
