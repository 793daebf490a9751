# How much the kernel writes to its log (the launcher's stderr, and the file
# CORVANE_LOG_FILE names): CORVANE_LOG_LEVEL "warning" (the default: what
# went wrong), "info" (also start-up: versions, process, connection) or
# "debug" (also every request and reply). installspec(log_level =) writes it
# into the kernel spec.
log_levels <- c("warning", "info", "debug")

read_log_level <- function(value = Sys.getenv("CORVANE_LOG_LEVEL", "")) {
  if (!nzchar(value)) return(1L)
  level <- match(tolower(value), log_levels)
  if (is.na(level)) {
    process_log("CORVANE_LOG_LEVEL \"", value, "\" is none of ",
                paste0("\"", log_levels, "\"", collapse = ", "), ": \"warning\" it is")
    return(1L)
  }
  level
}

logging <- function(level) {
  current <- kernel_state$log_level
  !is.null(current) && current >= match(level, log_levels)
}

log_info <- function(...) if (logging("info")) process_log(...)
log_debug <- function(...) if (logging("debug")) process_log(...)

# One request's line: its type and id, and the channel it came on.
request_label <- function(request) {
  id <- request$header$msg_id
  paste0(if (is.character(request$message_type)) request$message_type else "(no type)",
         " ", if (is.character(id) && length(id) == 1L) id else "(no id)")
}
