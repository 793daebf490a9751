# inspect_request: help for the name under the cursor, or, for an object that
# has no help page, a short description of the object.

# The name around `cursor`: letters, digits, ".", "_" and the "::" / ":::" /
# "$" / "@" accessors that belong to it.
token_at <- function(code, cursor = nchar(code)) {
  line <- cursor_line(code, cursor)
  chars <- strsplit(line$text, "")[[1]]
  is_name <- grepl("[[:alnum:]._:$@]", chars)
  before <- line$cursor
  # a cursor right after "f(" asks about f
  if (before >= 2L && chars[before] == "(") before <- before - 1L
  pos <- if (before >= 1L && is_name[before]) before
         else if (before < length(chars) && is_name[before + 1L]) before + 1L
         else return("")
  start <- pos
  while (start > 1L && is_name[start - 1L]) start <- start - 1L
  end <- pos
  while (end < length(chars) && is_name[end + 1L]) end <- end + 1L
  sub("[$@:]+$", "", paste(chars[start:end], collapse = ""))
}

help_text <- function(topic) {
  parts <- strsplit(topic, ":::?")[[1]]
  package <- NULL
  if (length(parts) == 2L) {
    package <- parts[[1]]
    topic <- parts[[2]]
  }
  files <- tryCatch(
    if (is.null(package)) utils::help(topic, help_type = "text")
    else utils::help(topic, package = (package), help_type = "text"),
    error = function(e) character())
  files <- as.character(files)
  if (!length(files)) return(NULL)
  rd <- tryCatch(utils::getFromNamespace(".getHelpFile", "utils")(files[[1]]), error = function(e) NULL)
  if (is.null(rd)) return(NULL)
  text <- utils::capture.output(tools::Rd2txt(rd, options = list(underline_titles = FALSE)))
  paste(text, collapse = "\n")
}

object_summary <- function(name) {
  value <- tryCatch(eval(parse(text = name, keep.source = FALSE), globalenv()),
                    error = function(e) e)
  if (inherits(value, "error")) return(NULL)
  lines <- c(paste0("Class: ", paste(class(value), collapse = ", ")),
             utils::capture.output(utils::str(value, max.level = 1L, list.len = 20L)))
  paste(lines, collapse = "\n")
}

inspect_reply <- function(content) {
  code <- request_text(content$code)
  cursor <- request_cursor(content$cursor_pos, code)
  token <- token_at(code, cursor)
  text <- NULL
  if (nzchar(token)) {
    text <- help_text(token)
    if (is.null(text)) text <- object_summary(token)
  }
  data <- if (is.null(text)) list() else list("text/plain" = utf8_text(text))
  list(msg_type = "inspect_reply", content = list(
    status = "ok", found = !is.null(text), data = data, metadata = list()))
}
