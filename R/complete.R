# complete_request with R's own completion engine (the one behind the
# console's TAB key): objects, arguments, `$` and `@` members, file names in
# strings and, after library(), package names.

# The console's completion engine lives unexported in utils.
completion_engine <- function(name) utils::getFromNamespace(name, "utils")

completions <- function(code, cursor = nchar(code)) {
  line <- cursor_line(code, cursor)
  text <- line$text
  end <- line$cursor
  # The engine ends a name at a backquote: a name typed after one is
  # completed without it, and the matches are quoted again below.
  tick <- open_backquote(substr(text, 1L, end))
  if (!is.na(tick)) {
    text <- paste0(substr(text, 1L, tick - 1L), substring(text, tick + 1L))
    end <- end - 1L
  }
  utils::rc.settings(ipck = TRUE)
  completion_engine(".assignLinebuffer")(text)
  completion_engine(".assignEnd")(end)
  completion_engine(".guessTokenFromLine")()
  completion_engine(".completeToken")()
  matches <- unique(as.character(completion_engine(".retrieveCompletions")()))
  env <- completion_engine(".CompletionEnv")
  start <- env[["start"]]
  if (is.null(start) || is.na(start)) start <- end
  token <- env[["token"]]
  if (!is.character(token) || length(token) != 1L) token <- ""
  if (!completion_engine("isInsideQuotes")()) matches <- insertable(matches, token)
  list(matches = matches,
       cursor_start = line$offset + as.integer(start),
       cursor_end = line$offset + line$cursor)
}

# The 1-based place of a backquote that opens the name being typed at the end
# of `text`, or NA: none, or it is inside a string or already closed, or what
# follows it is more than a name's start.
open_backquote <- function(text) {
  chars <- strsplit(text, "", fixed = TRUE)[[1]]
  quote <- ""
  tick <- NA_integer_
  escaped <- FALSE
  for (i in seq_along(chars)) {
    ch <- chars[[i]]
    if (nzchar(quote)) {
      if (escaped) escaped <- FALSE
      else if (ch == "\\") escaped <- TRUE
      else if (ch == quote) quote <- ""
    } else if (!is.na(tick)) {
      if (ch == "`") tick <- NA_integer_
    } else if (ch %in% c("\"", "'")) {
      quote <- ch
    } else if (ch == "`") {
      tick <- i
    }
  }
  if (is.na(tick) || !grepl("^[[:alnum:]._]*$", substring(text, tick + 1L))) return(NA_integer_)
  tick
}

# Matches as text that parses where it is inserted: names that are not
# syntactic in backquotes (odd_named_list$`b c`, `_data`), arguments with
# " = " (length.out = ). `...` is no argument one names. `token` is what the
# engine completed: the part of a match up to its last `$`, `@` or `::` is the
# object or package typed, the rest a name.
insertable <- function(matches, token) {
  matches <- matches[matches != "...="]
  prefix <- regmatches(token, regexpr("^(.*(\\$|@|::)|[?]{1,2})", token))
  if (!length(prefix)) prefix <- ""
  vapply(matches, function(match) {
    if (nzchar(prefix) && startsWith(match, prefix)) {
      return(paste0(prefix, backquoted(substring(match, nchar(prefix) + 1L),
                                       keywords = startsWith(prefix, "?"))))
    }
    if (grepl("::$", match)) return(match)    # a package's namespace
    if (grepl(".=$", match)) return(paste0(backquoted(sub("=$", "", match)), " = "))
    backquoted(match, keywords = TRUE)
  }, "", USE.NAMES = FALSE)
}

# `name` as R code for a symbol. The reserved words are completed as the
# keywords they are where a name stands alone (`keywords`); after `$` they
# are names, and need the quotes.
backquoted <- function(name, keywords = FALSE) {
  call <- ""
  if (endsWith(name, "(")) {
    call <- "("
    name <- substr(name, 1L, nchar(name) - 1L)
  }
  if (!nzchar(name) || identical(make.names(name), name) ||
      (keywords && name %in% reserved_words)) {
    return(paste0(name, call))
  }
  paste0(deparse(as.name(name), backtick = TRUE), call)
}

reserved_words <- c("if", "else", "repeat", "while", "function", "for", "in", "next",
                    "break", "TRUE", "FALSE", "NULL", "Inf", "NaN", "NA", "NA_integer_",
                    "NA_real_", "NA_character_", "NA_complex_")

complete_reply <- function(content) {
  code <- request_text(content$code)
  cursor <- request_cursor(content$cursor_pos, code)
  found <- completions(code, cursor)
  list(msg_type = "complete_reply", content = list(
    status = "ok",
    matches = json_array(utf8_text(found$matches)),
    cursor_start = found$cursor_start,
    cursor_end = found$cursor_end,
    metadata = list()))
}
