# Everything the package publishes on iopub goes through here, after all that
# the cell wrote before it: results, displays, errors.

# A message of any type with the running request as its parent. With
# `ordered`, it follows what R wrote before it; returns FALSE, without
# publishing, when user code diverts output (sink(), capture.output()), so
# that the caller can print instead, as the console would.
publish_message <- function(msg_type, content, metadata = NULL, ordered = TRUE) {
  if (isTRUE(kernel_state$silent) || is.null(kernel_state$handle)) return(invisible(FALSE))
  send <- function() native_publish(kernel_state$handle, msg_type, content, metadata)
  if (!ordered) {
    send()
    return(invisible(TRUE))
  }
  invisible(publish_ordered(send))
}

# Runs `publish` (a function that publishes, such as closing the SVG device
# that then sends its page) after what R wrote before has gone out. FALSE,
# without running it, while user code diverts output.
publish_ordered <- function(publish) {
  if (!streams_on_top()) return(FALSE)
  publish()
  TRUE
}

# IRdisplay's display functions and publish_mimebundle() end here
# (options(jupyter.base_display_func)); so do a cell's visible values other
# than its last. `transient` carries a "display_id" for update_display_data.
publish_display <- function(data, metadata = NULL, transient = NULL,
                            update = FALSE) {
  framed <- frame_page(data, metadata)
  content <- list(data = display_data(framed$data), metadata = display_metadata(framed$metadata))
  if (!is.null(transient)) content$transient <- transient
  type <- if (update) "update_display_data" else "display_data"
  if (!publish_message(type, content)) print_bundle(data)
  invisible()
}

# The cell's Out[n]: the value of its last expression, once.
publish_result <- function(data, metadata = NULL) {
  framed <- frame_page(data, metadata)
  content <- list(data = display_data(framed$data), metadata = display_metadata(framed$metadata),
                  execution_count = kernel_state$result_count)
  if (!publish_message("execute_result", content)) print_bundle(data)
  invisible()
}

# A failed cell always shows its error, even while user code diverts its
# output (sink()): the console writes errors on standard error, which a sink
# leaves alone. It still follows what the cell wrote to the front end.
publish_error <- function(ename, evalue, traceback) {
  if (isTRUE(kernel_state$silent) || is.null(kernel_state$handle)) return(invisible(FALSE))
  publish_message("error", error_fields(ename, evalue, traceback), ordered = FALSE)
}

print_bundle <- function(bundle) cat(bundle[["text/plain"]], "\n", sep = "")

# Raw vectors (PNG and other binary forms) travel as base64 text; character
# forms as one string; JSON forms as the JSON values they are: one string of
# JSON text (what repr and IRdisplay give) is parsed, since front ends read
# such a form as an object, and a notebook stores it as one.
display_data <- function(data) {
  if (!length(data)) return(structure(list(), names = character()))
  json <- grepl("json", names(data), fixed = TRUE)
  # the usual bundle, one string per form, is checked in one go
  flat <- unlist(data, use.names = FALSE)
  if (!any(json) && is.character(flat) && length(flat) == length(data) &&
      all(vapply(data, is.character, NA))) {
    data[] <- as.list(utf8_text(flat))
    return(data)
  }
  json_text <- json & vapply(data, function(form) {
    is.character(form) && length(form) == 1L && !is.na(form)
  }, NA)
  if (any(json_text)) data[json_text] <- lapply(data[json_text], parsed_json_form)
  raw <- vapply(data, is.raw, NA)
  if (any(raw)) data[raw] <- lapply(data[raw], base64_text)
  text <- vapply(data, is.character, NA) & !grepl("json", names(data), fixed = TRUE)
  if (any(text)) data[text] <- lapply(data[text], one_text)
  data
}

parsed_json_form <- function(text) {
  tryCatch(jsonlite::fromJSON(text, simplifyVector = FALSE), error = function(e) text)
}

one_text <- function(lines) utf8_text(if (length(lines) == 1L) lines else paste(lines, collapse = "\n"))

display_metadata <- function(metadata) {
  if (is.null(metadata) || !length(metadata)) return(structure(list(), names = character()))
  metadata
}

# As one line, the way other kernels send it. base64enc rather than
# jsonlite: jsonlite's encoder (1.8.4) never frees its output buffer, and a
# plot's PNG is encoded with every plot, so a long session grew by the size
# of each one.
base64_text <- function(bytes) {
  if (!length(bytes)) return("")
  base64enc::base64encode(bytes)
}
