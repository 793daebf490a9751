# history_request over the inputs this session stored. The session is
# numbered 1; session 0 or a negative session in a range request also mean
# this one, since there is no stored history of earlier sessions.

history_session <- 1L

reset_history <- function() {
  kernel_state$history <- list(line = integer(), input = character())
}

add_history <- function(line, input) {
  kernel_state$history$line <- c(kernel_state$history$line, as.integer(line))
  kernel_state$history$input <- c(kernel_state$history$input, input)
}

number_or <- function(x, default) {
  if (is.numeric(x) && length(x) == 1L && !is.na(x)) as.integer(x) else default
}

# Indices into the stored history selected by a request's content.
select_history <- function(content) {
  lines <- kernel_state$history$line
  inputs <- kernel_state$history$input
  all <- seq_along(lines)
  type <- request_text(content$hist_access_type)
  switch(type,
    tail = {
      n <- number_or(content$n, 10L)
      utils::tail(all, max(0L, n))
    },
    range = {
      session <- number_or(content$session, 0L)
      if (session > 0L && session != history_session) return(integer())
      start <- number_or(content$start, 1L)
      stop <- number_or(content$stop, NA_integer_)
      keep <- lines >= start
      if (!is.na(stop) && stop > 0L) keep <- keep & lines < stop
      all[keep]
    },
    search = {
      pattern <- request_text(content$pattern)
      if (!nzchar(pattern)) pattern <- "*"
      hits <- all[grepl(glob_regex(pattern), inputs, perl = TRUE)]
      if (isTRUE(content$unique)) hits <- rev(hits[!duplicated(rev(inputs[hits]))])
      n <- number_or(content$n, NA_integer_)
      if (!is.na(n) && n > 0L) hits <- utils::tail(hits, n)
      hits
    },
    stop("unknown history access type: ", type)
  )
}

# Shell-style wildcards (* and ?) matched against the whole input; every
# other character stands for itself.
glob_regex <- function(pattern) {
  chars <- strsplit(pattern, "")[[1]]
  literal <- gsub("([][{}()+.^$|\\\\])", "\\\\\\1", chars)
  regex <- ifelse(chars == "*", ".*", ifelse(chars == "?", ".", literal))
  paste0("^", paste(regex, collapse = ""), "$")
}

history_reply <- function(content) {
  selected <- select_history(content)
  with_output <- isTRUE(content$output)
  entries <- lapply(selected, function(i) {
    input <- utf8_text(kernel_state$history$input[[i]])
    list(history_session, kernel_state$history$line[[i]],
         if (with_output) list(input, NULL) else input)
  })
  # an empty list would become {}; the protocol wants an array
  if (!length(entries)) entries <- character()
  list(msg_type = "history_reply", content = list(status = "ok", history = entries))
}
