# Input history. The library keeps it: this session's cells in memory, written
# to one SQLite database per user in the Jupyter data directory, with numbered
# sessions, so that a front end (jupyter console's up-arrow, history_request)
# finds what was typed in earlier sessions too. The database is opened and
# written on a thread of the library's own: neither the first cell nor a lock
# another program holds on the file waits for it. While the file cannot be
# used, history is kept in memory and the kernel says so once on its console;
# it goes back to the file when it can.

history_file_name <- "corvane_history.sqlite"

native_history_open <- function(path) .Call(`_CorvaneKernel_history_open`, path)
native_history_add <- function(store, line, input) {
  .Call(`_CorvaneKernel_history_add`, store, as.integer(line), enc2utf8(input))
}
native_history_tail <- function(store, n) .Call(`_CorvaneKernel_history_tail`, store, n)
native_history_range <- function(store, session, start, stop) {
  .Call(`_CorvaneKernel_history_range`, store, session, start, stop)
}
native_history_search <- function(store, pattern, n, unique) {
  .Call(`_CorvaneKernel_history_search`, store, enc2utf8(pattern), n, unique)
}
# list(session, kind ("sqlite" or "memory"), path, notes)
native_history_state <- function(store) .Call(`_CorvaneKernel_history_state`, store)
native_history_close <- function(store) .Call(`_CorvaneKernel_history_close`, store)

# The user's history database; its file is opened in the background.
open_history <- function(dir = jupyter_data_dir()) {
  native_history_open(file.path(dir, history_file_name))
}

# History kept in memory only, for this session.
memory_history <- function() native_history_open("")

say_history_notes <- function(notes) {
  for (note in notes) process_log(note)
  invisible()
}

# Opened when the kernel starts: the file is opened on the library's thread,
# so nothing waits for it.
history_store <- function() {
  if (is.null(kernel_state$history)) kernel_state$history <- open_history()
  kernel_state$history
}

reset_history <- function(store = NULL) {
  if (!is.null(kernel_state$history)) native_history_close(kernel_state$history)
  kernel_state$history <- store
  invisible()
}

close_history <- function() reset_history(NULL)

add_history <- function(line, input) {
  say_history_notes(native_history_add(history_store(), line, input))
}

# The rows a request's content selects; a negative count or stop is no limit.
select_history <- function(content, store = history_store()) {
  type <- request_text(content$hist_access_type)
  rows <- switch(type,
    tail = native_history_tail(store, max(0L, number_or(content$n, 10L))),
    range = {
      # 0 is this session, a negative number counts back from it
      stop <- number_or(content$stop, -1L)
      if (stop <= 0L) stop <- -1L
      native_history_range(store, number_or(content$session, 0L),
                           number_or(content$start, 1L), stop)
    },
    search = {
      pattern <- request_text(content$pattern)
      if (!nzchar(pattern)) pattern <- "*"
      n <- number_or(content$n, -1L)
      if (n <= 0L) n <- -1L
      native_history_search(store, pattern, n, isTRUE(content$unique))
    },
    stop("unknown history access type: ", type)
  )
  say_history_notes(native_history_state(store)$notes)
  rows
}

# Entries are [session, line, input], or [session, line, [input, output]]
# when output is asked for; outputs are not kept, so the output is null.
# Inputs are kept as typed, so raw and processed history are the same.
history_reply <- function(content) {
  rows <- select_history(content)
  with_output <- isTRUE(content$output)
  inputs <- utf8_text(rows$input)
  entries <- lapply(seq_along(rows$line), function(i) {
    list(rows$session[[i]], rows$line[[i]],
         if (with_output) list(inputs[[i]], NULL) else inputs[[i]])
  })
  # an empty list would become {}; the protocol wants an array
  if (!length(entries)) entries <- character()
  list(msg_type = "history_reply", content = list(status = "ok", history = entries))
}
