# Input history. Every stored cell goes to a store whose cost per cell does
# not grow with the session. The store of choice is one SQLite database per
# user in the Jupyter data directory, with numbered sessions, so that a front
# end (jupyter console's up-arrow, history_request) finds what was typed in
# earlier sessions too. When that database cannot be used, history stays in
# memory for the session and the kernel says so once on its console.

history_file_name <- "corvane_history.sqlite"

# How long a write waits for another kernel of the same user to finish its
# own; a write holds the lock for a moment only.
history_busy_ms <- 1000L

# A store is a list of functions over rows list(session, line, input):
#   add(line, input); tail(n); range(session, start, stop);
#   search(pattern, n, unique); close()
# and `session`, the number of the session it stores into. tail and search
# return rows oldest first; `n` NA means no limit.

history_rows <- function(session = integer(), line = integer(), input = character()) {
  list(session = as.integer(session), line = as.integer(line), input = as.character(input))
}

# In memory: vectors that double when full, so that storing stays amortised
# constant time and no cell copies what came before it.
memory_history <- function(session = 1L, rows = history_rows()) {
  session <- as.integer(session)
  count <- length(rows$line)
  lines <- c(rows$line, integer(max(64L, count)))
  inputs <- c(rows$input, character(max(64L, count)))
  rows_at <- function(i) history_rows(rep.int(session, length(i)), lines[i], inputs[i])
  list(
    session = session,
    kind = "memory",
    add = function(line, input) {
      if (count == length(lines)) {
        length(lines) <<- 2L * count
        length(inputs) <<- 2L * count
      }
      count <<- count + 1L
      lines[count] <<- as.integer(line)
      inputs[count] <<- input
      invisible()
    },
    tail = function(n) rows_at(utils::tail(seq_len(count), n)),
    range = function(wanted, start, stop) {
      if (wanted != session) return(history_rows())
      stored <- lines[seq_len(count)]
      keep <- stored >= start
      if (!is.na(stop)) keep <- keep & stored < stop
      rows_at(which(keep))
    },
    search = function(pattern, n, unique) {
      hits <- which(grepl(glob_regex(pattern), inputs[seq_len(count)], perl = TRUE))
      # the latest of equal inputs, in the order of those latest ones
      if (unique) hits <- rev(hits[!duplicated(rev(inputs[hits]))])
      if (!is.na(n)) hits <- utils::tail(hits, n)
      rows_at(hits)
    },
    close = function() invisible()
  )
}

# Shell-style wildcards (* and ?) matched against the whole input, across
# lines; every other character stands for itself.
glob_regex <- function(pattern) {
  chars <- strsplit(pattern, "")[[1]]
  literal <- gsub("([][{}()+.^$|\\\\])", "\\\\\\1", chars)
  regex <- ifelse(chars == "*", ".*", ifelse(chars == "?", ".", literal))
  paste0("(?s)^", paste(regex, collapse = ""), "$")
}

# SQLite's GLOB also knows [...] classes; a "[" is made to stand for itself,
# so that both stores read a pattern alike.
sqlite_glob <- function(pattern) gsub("[", "[[]", pattern, fixed = TRUE)

# The database at `path`, with a new session in it. Fails (an R error) when
# the database cannot be opened, written or is locked beyond the busy wait.
sqlite_history <- function(path) {
  if (!requireNamespace("RSQLite", quietly = TRUE)) stop("RSQLite is not installed")
  dir <- dirname(path)
  if (!dir.exists(dir) && !dir.create(dir, recursive = TRUE, showWarnings = FALSE)) {
    stop("cannot create ", dir)
  }
  connect <- function() {
    con <- suppressWarnings(DBI::dbConnect(RSQLite::SQLite(), path, synchronous = NULL,
                                           bigint = "numeric"))
    DBI::dbExecute(con, paste0("PRAGMA busy_timeout = ", history_busy_ms))
    con
  }
  writer <- reader <- insert <- NULL
  opened <- FALSE
  on.exit(if (!opened) {
    if (!is.null(insert)) try(DBI::dbClearResult(insert), silent = TRUE)
    for (con in list(writer, reader)) if (!is.null(con)) try(DBI::dbDisconnect(con), silent = TRUE)
  })
  writer <- connect()
  # WAL lets one kernel read while another writes; with it, NORMAL still
  # keeps the database whole and spares a disk sync per cell.
  DBI::dbGetQuery(writer, "PRAGMA journal_mode = WAL")
  DBI::dbExecute(writer, "PRAGMA synchronous = NORMAL")
  DBI::dbExecute(writer, paste(
    "CREATE TABLE IF NOT EXISTS sessions",
    "(session INTEGER PRIMARY KEY AUTOINCREMENT, start TEXT NOT NULL)"))
  DBI::dbExecute(writer, paste(
    "CREATE TABLE IF NOT EXISTS history (session INTEGER NOT NULL, line INTEGER NOT NULL,",
    "source TEXT NOT NULL, PRIMARY KEY (session, line))"))
  DBI::dbExecute(writer, "INSERT INTO sessions (start) VALUES (?)",
                 params = list(format(Sys.time(), "%Y-%m-%dT%H:%M:%OS3Z", tz = "UTC")))
  session <- as.integer(DBI::dbGetQuery(writer, "SELECT last_insert_rowid()")[[1]])
  # Prepared once: each cell only binds. Queries run on a connection of their
  # own, since RSQLite closes a connection's open statement on every query.
  insert <- DBI::dbSendStatement(writer,
    "INSERT OR REPLACE INTO history (session, line, source) VALUES (?, ?, ?)")
  reader <- connect()
  opened <- TRUE

  query <- function(sql, params) {
    rows <- DBI::dbGetQuery(reader, sql, params = params)
    history_rows(rows$session, rows$line, rows$source)
  }
  newest_last <- function(rows) lapply(rows, rev)
  limit <- function(n) if (is.na(n)) -1L else as.integer(n)
  list(
    session = session,
    kind = "sqlite",
    path = path,
    add = function(line, input) {
      DBI::dbBind(insert, list(session, as.integer(line), enc2utf8(input)))
      invisible()
    },
    tail = function(n) newest_last(query(
      "SELECT session, line, source FROM history ORDER BY session DESC, line DESC LIMIT ?",
      list(limit(n)))),
    range = function(wanted, start, stop) {
      if (is.na(stop)) {
        query(paste("SELECT session, line, source FROM history",
                    "WHERE session = ? AND line >= ? ORDER BY line"),
              list(as.integer(wanted), as.integer(start)))
      } else {
        query(paste("SELECT session, line, source FROM history",
                    "WHERE session = ? AND line >= ? AND line < ? ORDER BY line"),
              list(as.integer(wanted), as.integer(start), as.integer(stop)))
      }
    },
    search = function(pattern, n, unique) {
      sql <- if (unique) {
        # SQLite takes the bare columns of a group from its row with max()
        paste("SELECT session, line, source, max(session * 4294967296 + line) AS latest",
              "FROM history WHERE source GLOB ? GROUP BY source",
              "ORDER BY latest DESC LIMIT ?")
      } else {
        paste("SELECT session, line, source FROM history WHERE source GLOB ?",
              "ORDER BY session DESC, line DESC LIMIT ?")
      }
      newest_last(query(sql, list(enc2utf8(sqlite_glob(pattern)), limit(n))))
    },
    close = function() {
      try(DBI::dbClearResult(insert), silent = TRUE)
      try(DBI::dbDisconnect(writer), silent = TRUE)
      try(DBI::dbDisconnect(reader), silent = TRUE)
      invisible()
    }
  )
}

# The user's history database, or memory when it cannot be used.
open_history <- function(dir = jupyter_data_dir()) {
  path <- file.path(dir, history_file_name)
  tryCatch(sqlite_history(path), error = function(e) {
    log_line("history is kept in memory for this session: ",
             "cannot use ", path, ": ", one_line(conditionMessage(e)))
    memory_history()
  })
}

# RSQLite's messages may span lines; the console gets one.
one_line <- function(text) gsub("\\s*[\r\n]+\\s*", " ", text)

# The store is opened on first use (or by the loop once the kernel is idle),
# so that opening it does not hold up the kernel's start.
history_store <- function() {
  if (is.null(kernel_state$history)) kernel_state$history <- open_history()
  kernel_state$history
}

reset_history <- function(store = NULL) {
  if (!is.null(kernel_state$history)) kernel_state$history$close()
  kernel_state$history <- store
  invisible()
}

close_history <- function() reset_history(NULL)

# A write that fails (disk full, the file removed, a lock held for too long)
# moves this session's history to memory, with what it had so far.
add_history <- function(line, input) {
  store <- history_store()
  suspendInterrupts(tryCatch(store$add(line, input), error = function(e) {
    log_line("history is kept in memory from now on: ", one_line(conditionMessage(e)))
    so_far <- tryCatch(store$range(store$session, 1L, NA_integer_),
                       error = function(e) history_rows())
    store$close()
    kernel_state$history <- memory_history(store$session, so_far)
    kernel_state$history$add(line, input)
  }))
  invisible()
}

number_or <- function(x, default) {
  if (is.numeric(x) && length(x) == 1L && !is.na(x)) as.integer(x) else default
}

# The rows a request's content selects.
select_history <- function(content, store = history_store()) {
  type <- request_text(content$hist_access_type)
  switch(type,
    tail = store$tail(max(0L, number_or(content$n, 10L))),
    range = {
      # 0 is this session, a negative number counts back from it
      session <- number_or(content$session, 0L)
      if (session <= 0L) session <- store$session + session
      stop <- number_or(content$stop, NA_integer_)
      if (!is.na(stop) && stop <= 0L) stop <- NA_integer_
      store$range(session, number_or(content$start, 1L), stop)
    },
    search = {
      pattern <- request_text(content$pattern)
      if (!nzchar(pattern)) pattern <- "*"
      n <- number_or(content$n, NA_integer_)
      if (!is.na(n) && n <= 0L) n <- NA_integer_
      store$search(pattern, n, isTRUE(content$unique))
    },
    stop("unknown history access type: ", type)
  )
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
