# is_complete_request: would the console run this code, wait for more lines,
# or report a syntax error?

# The parser's own status decides: its messages are in the language R
# speaks, and "unexpected end of input" is English only.
code_status <- function(code) {
  if (!nzchar(trimws(code))) return(list(status = "complete"))
  # R's lexer raises an error, rather than reporting a status, for some
  # code that can never parse (the empty name ``, an unknown escape "\q", a
  # code point past Unicode's last): that is invalid code as well.
  status <- tryCatch(native_parse_status(enc2utf8(code)), error = function(e) "invalid")
  if (identical(status, "incomplete")) {
    return(list(status = "incomplete", indent = continuation_indent(code)))
  }
  list(status = status)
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

# "complete", "incomplete" (the parser wants more lines) or "invalid".
native_parse_status <- function(code) .Call(`_CorvaneKernel_parse_status`, code)
