# Help and R's pager. A front end shows pages itself (Notebook in its pager,
# JupyterLab below the cell, the console through its own pager) when the
# execute reply carries a "page" payload; R's pager would write to the
# process's standard output, which no front end sees, and its HTML help would
# start a help server and a browser on the kernel's machine.

# ?topic, help(topic): the first help file found, as text and as HTML.
print_help_files <- function(x, ...) {
  paths <- as.character(x)
  if (!length(paths) || isTRUE(attr(x, "tried_all_packages"))) {
    # R's own message: no help found, or where it could be found
    attr(x, "type") <- "text"
    utils_method("help_files_with_topic")(x, ...)
    return(invisible(x))
  }
  if (length(paths) > 1L) {
    packages <- basename(dirname(dirname(paths)))
    writeLines(c(strwrap(gettextf("Help on topic %s was found in the following packages: %s.",
                                  sQuote(attr(x, "topic")), paste(packages, collapse = ", "))),
                 gettextf("Using the first match, from %s.", packages[[1]])))
  }
  page <- help_page(paths[[1]])
  show_page(page$text, page$html)
  invisible(x)
}

# help.search() and ??pattern: R's listing of the matches, in text, which
# reaches the pager (HTML would need the help server).
print_help_search <- function(x, ...) {
  old <- options(help_type = "text")
  on.exit(options(old))
  utils_method("hsearch")(x, ...)
  invisible(x)
}

# One help file rendered by R's own converters; the HTML is the body of the
# page, without the links to other pages, which only R's help server serves.
help_page <- function(path) {
  package <- basename(dirname(dirname(path)))
  rd <- utils::getFromNamespace(".getHelpFile", "utils")(path)
  text <- utils::capture.output(
    tools::Rd2txt(rd, package = package, outputEncoding = "UTF-8",
                  options = list(underline_titles = FALSE)))
  html <- utils::capture.output(
    tools::Rd2HTML(rd, package = package, outputEncoding = "UTF-8", no_links = TRUE))
  html <- paste(html, collapse = "\n")
  html <- sub("(?s)^.*?<body[^>]*>", "", html, perl = TRUE)
  html <- sub("(?s)</body>.*$", "", html, perl = TRUE)
  list(text = paste(text, collapse = "\n"), html = html)
}

# options(pager): file.show(), page(), help(package = ) and every other
# listing R pages.
kernel_pager <- function(files, header = rep("", length(files)), title = "",
                         delete.file = FALSE) {
  if (delete.file) on.exit(unlink(files))
  header <- rep_len(as.character(header), length(files))
  text <- character()
  for (i in seq_along(files)) {
    if (nzchar(header[[i]])) text <- c(text, header[[i]])
    text <- c(text, if (file.exists(files[[i]])) readLines(files[[i]], warn = FALSE)
                    else paste("NO FILE", files[[i]]))
  }
  # overstruck letters (bold and underlined titles of text help) read as
  # plain letters outside a terminal
  text <- gsub(".\b", "", utf8_text(text), perl = TRUE)
  show_page(paste(text, collapse = "\n"))
  invisible()
}

show_page <- function(text, html = paste0("<pre>", html_escape(text), "</pre>")) {
  queue_payload(list(source = "page",
                     data = list("text/html" = utf8_text(html), "text/plain" = utf8_text(text)),
                     start = 0L))
}

# The print methods for help take the place of utils' own in the table that
# S3 dispatch reads; utils' stay in its namespace for the cases they serve.
utils_method <- function(class) utils::getFromNamespace(paste0("print.", class), "utils")

install_help <- function() {
  registerS3method("print", "help_files_with_topic", print_help_files, envir = baseenv())
  registerS3method("print", "hsearch", print_help_search, envir = baseenv())
  options(pager = kernel_pager, help_type = "text")
  invisible()
}
