# is_complete_request: would the console run this code, wait for more lines,
# or report a syntax error?

code_status <- function(code) {
  if (!nzchar(trimws(code))) return(list(status = "complete"))
  err <- tryCatch({
    parse(text = code, keep.source = FALSE)
    NULL
  }, error = function(e) conditionMessage(e))
  if (is.null(err)) return(list(status = "complete"))
  if (grepl("unexpected end of input|INCOMPLETE_STRING", err)) {
    return(list(status = "incomplete", indent = continuation_indent(code)))
  }
  list(status = "invalid")
}

# Two spaces per bracket still open, ignoring brackets in strings and comments.
continuation_indent <- function(code) {
  code <- gsub("([\"'`])(\\\\.|(?!\\1).)*?\\1", "", code, perl = TRUE)
  code <- gsub("#[^\n]*", "", code)
  chars <- strsplit(code, "")[[1]]
  depth <- sum(chars %in% c("{", "(", "[")) - sum(chars %in% c("}", ")", "]"))
  strrep("  ", max(0L, depth))
}

is_complete_reply <- function(content) {
  list(msg_type = "is_complete_reply",
       content = code_status(request_text(content$code)))
}
