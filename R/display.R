# Rich representations of values for execute results and displays.

default_mimetypes <- c("text/plain", "text/html", "text/markdown", "text/latex")

# Classes whose printing shows them by itself rather than producing text: a
# plot draws its pages; help pages, search results and package listings go to
# the front end's pager (help.R). They are printed, not made into bundles.
plot_classes <- c("ggplot", "trellis", "recordedplot", "gtable", "grob",
                  "help_files_with_topic", "hsearch", "packageInfo", "libraryIQR")

repr_for <- function(mimetype) {
  switch(mimetype,
         "text/plain" = repr::repr_text,
         "text/html" = repr::repr_html,
         "text/markdown" = repr::repr_markdown,
         "text/latex" = repr::repr_latex,
         repr::mime2repr[[mimetype]])
}

# The forms a visible value goes out in; with options(jupyter.rich_display =
# FALSE), as under IRkernel, text/plain alone.
result_mimetypes <- function() {
  if (isFALSE(getOption("jupyter.rich_display"))) return("text/plain")
  getOption("corvane.mimetypes", default_mimetypes)
}

# A named list mimetype -> text. "text/plain" is always present: it is what a
# console front end shows and what is left when no richer form exists. A
# failing rich form is dropped, a failing plain form is the value's own error
# and propagates.
mime_bundle <- function(value, mimetypes = result_mimetypes()) {
  if (is_plain_scalar(value) && all(mimetypes %in% default_mimetypes)) {
    return(scalar_bundle(value, mimetypes))
  }
  plain <- utf8_text(paste(plain_text(value), collapse = "\n"))
  bundle <- list("text/plain" = plain)
  for (mimetype in setdiff(mimetypes, "text/plain")) {
    fn <- repr_for(mimetype)
    if (is.null(fn)) next
    text <- tryCatch(fn(value), error = function(e) NULL)
    if (is.null(text) || length(text) == 0L) next
    if (!is.character(text)) next
    bundle[[mimetype]] <- utf8_text(paste(text, collapse = "\n"))
  }
  bundle
}

# A single number, logical or complex value without attributes: the commonest
# result of all (`1 + 1`, `mean(x)`, `nrow(df)`). Its forms are written here,
# the same text that print() and repr give, because loading repr pulls in
# several packages (pillar, vctrs, rlang, cli: megabytes of R objects and a
# slow first result) and its three calls would be most of a short request.
# NA is left to repr, which marks it up.
is_plain_scalar <- function(value) {
  typeof(value) %in% c("logical", "integer", "double", "complex") &&
    length(value) == 1L && is.null(attributes(value)) && !is.na(value)
}

scalar_bundle <- function(value, mimetypes) {
  bundle <- list("text/plain" = paste0("[1] ", format(value)))
  rich <- setdiff(mimetypes, "text/plain")
  if (length(rich)) {
    text <- format(value, digits = 15L)
    for (mimetype in rich) bundle[[mimetype]] <- text
  }
  bundle
}

# Some print() methods show the value elsewhere and print nothing: an
# htmlwidget is written out with its libraries for a browser to open, a list
# of data sets (data()) goes to the pager. repr's text of them is the text
# form; the list of data sets is also an HTML table.
plain_text <- function(value) {
  if (inherits(value, c("htmlwidget", "packageIQR"))) return(repr::repr_text(value))
  capture_print(value)
}

# print(value) as lines of text. When the print method fails part way, what
# it printed so far is written out before the error goes on, as the console
# would have shown it.
capture_print <- function(value) {
  lines <- character()
  con <- textConnection("lines", "w", local = TRUE)
  sink(con)
  done <- FALSE
  on.exit({
    sink()
    close(con)
    if (!done && length(lines)) cat(paste0(lines, "\n"), sep = "")
  })
  print(value)
  done <- TRUE
  sink()
  close(con)
  on.exit()
  lines
}

# Per-MIME metadata that a value's forms need.
bundle_metadata <- function(value, bundle) isolate_page(bundle)

# HTML that is a whole document (repr gives an htmlwidget as a page with its
# scripts and styles inlined) is marked "isolated", as IRdisplay marks it:
# Notebook and JupyterLab then show it in an iframe of its own, where its
# scripts run and its styles cannot clash with the notebook's. A setting the
# caller made stays.
isolate_page <- function(data, metadata = NULL) {
  html <- data[["text/html"]]
  if (!is.character(html) || !any(grepl("<html\\b", html, ignore.case = TRUE, perl = TRUE))) {
    return(metadata)
  }
  if (is.null(metadata)) metadata <- list()
  own <- metadata[["text/html"]]
  if (!is.null(own) && !is.list(own)) return(metadata)
  if (is.null(own$isolated)) {
    own$isolated <- TRUE
    metadata[["text/html"]] <- own
  }
  metadata
}

# The options through which code written for Jupyter's R kernels (IRdisplay,
# repr, packages that test jupyter.in_kernel) finds the front end.
setup_display <- function() {
  options(jupyter.in_kernel = TRUE,
          jupyter.clear_output_func = clear_output)
  install_help()
  # R's console sets .Last.value through the symbol itself; from R code the
  # binding must be unlocked first, or every assignment fails.
  if (bindingIsLocked(".Last.value", baseenv())) {
    (get("unlockBinding", baseenv()))(".Last.value", baseenv())
  }
  invisible()
}

# IRdisplay::clear_output().
clear_output <- function(wait = TRUE) {
  publish_message("clear_output", list(wait = isTRUE(wait)))
  invisible()
}

# The first rich value of a session would wait for repr and the packages it
# imports (pillar, vctrs, rlang, cli...: a third of a second or more). They
# are loaded while the kernel is idle after its first answer instead (the
# main loop calls this before it waits): once no request has come for
# `warm_up_quiet_ms`, so that a client sending request after request is not
# held up, one package at a time, stopping whenever a request waits and going
# on when the kernel is quiet again.
display_state <- new.env(parent = emptyenv())
warm_up_quiet_ms <- 200L

warm_up_display <- function() {
  steps <- display_state$warm_up
  if (isFALSE(steps) || isTRUE(kernel_state$shutdown)) return(invisible())
  # until a first request has been answered, start-up is not over
  if (!isTRUE(kernel_state$answered)) return(invisible())
  if (length(wait_for_input(warm_up_quiet_ms))) return(invisible())
  if (is.null(steps)) {
    if (identical(result_mimetypes(), "text/plain")) {
      display_state$warm_up <- FALSE
      return(invisible())
    }
    steps <- warm_up_steps()
  }
  while (length(steps) && !length(wait_for_input(0L))) {
    step <- steps[[1]]
    steps <- steps[-1L]
    failed <- tryCatch({
      suspendInterrupts(suppressMessages(step()))
      FALSE
    }, error = function(e) TRUE, interrupt = function(e) FALSE)
    if (failed) steps <- list()
  }
  display_state$warm_up <- if (length(steps)) steps else FALSE
  invisible()
}

# Loading each of repr's imports, those they import first; then one data
# frame made into a bundle, which reads in the functions that takes.
warm_up_steps <- function() {
  load <- function(package) {
    force(package)
    function() loadNamespace(package)
  }
  steps <- lapply(load_order("repr"), load)
  c(steps, list(function() mime_bundle(data.frame(x = 1:2, y = c("a", "b")))))
}

# `package` and the packages it needs that are not loaded yet, each after
# the ones it imports.
load_order <- function(package) {
  order <- character()
  seen <- loadedNamespaces()
  visit <- function(p) {
    if (p %in% seen) return()
    seen <<- c(seen, p)
    for (dependency in package_imports(p)) visit(dependency)
    order <<- c(order, p)
  }
  visit(package)
  order
}

package_imports <- function(package) {
  description <- system.file("DESCRIPTION", package = package)
  if (!nzchar(description)) return(character())
  fields <- read.dcf(description, fields = c("Depends", "Imports"))
  names <- trimws(sub("\\(.*", "", unlist(strsplit(fields[!is.na(fields)], ","))))
  setdiff(names[nzchar(names)], "R")
}
