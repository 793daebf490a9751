# complete_request with R's own completion engine (the one behind the
# console's TAB key): objects, arguments, `$` and `@` members, file names in
# strings and, after library(), package names.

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

# The console's completion engine lives unexported in utils.
completion_engine <- function(name) utils::getFromNamespace(name, "utils")

completions <- function(code, cursor = nchar(code)) {
  line <- cursor_line(code, cursor)
  utils::rc.settings(ipck = TRUE)
  completion_engine(".assignLinebuffer")(line$text)
  completion_engine(".assignEnd")(line$cursor)
  completion_engine(".guessTokenFromLine")()
  completion_engine(".completeToken")()
  matches <- completion_engine(".retrieveCompletions")()
  start <- completion_engine(".CompletionEnv")[["start"]]
  if (is.null(start) || is.na(start)) start <- line$cursor
  list(matches = unique(as.character(matches)),
       cursor_start = line$offset + as.integer(start),
       cursor_end = line$offset + line$cursor)
}

complete_reply <- function(content) {
  code <- request_text(content$code)
  cursor <- content$cursor_pos
  if (!is.numeric(cursor) || length(cursor) != 1L || is.na(cursor)) cursor <- nchar(code)
  found <- completions(code, cursor)
  list(msg_type = "complete_reply", content = list(
    status = "ok",
    matches = json_array(utf8_text(found$matches)),
    cursor_start = found$cursor_start,
    cursor_end = found$cursor_end,
    metadata = list()))
}

# A text member of a request, "" when absent or not a single string.
request_text <- function(x) {
  if (is.character(x) && length(x) == 1L && !is.na(x)) x else ""
}

# Text that goes out must be valid UTF-8, or the whole message is lost.
utf8_text <- function(x) {
  x <- enc2utf8(as.character(x))
  bad <- !validUTF8(x)
  if (any(bad)) x[bad] <- iconv(x[bad], "UTF-8", "UTF-8", sub = "\ufffd")
  x
}
