# Rich representations of values for execute results and displays.

default_mimetypes <- c("text/plain", "text/html", "text/markdown", "text/latex")

# Classes whose printing draws a plot rather than producing text; they are
# printed so that the plot pages reach the front end.
plot_classes <- c("ggplot", "trellis", "recordedplot", "gtable", "grob")

repr_for <- function(mimetype) {
  switch(mimetype,
         "text/plain" = repr::repr_text,
         "text/html" = repr::repr_html,
         "text/markdown" = repr::repr_markdown,
         "text/latex" = repr::repr_latex,
         repr::mime2repr[[mimetype]])
}

# A named list mimetype -> text. "text/plain" is always present: it is what a
# console front end shows and what is left when no richer form exists. A
# failing rich form is dropped, a failing plain form is the value's own error
# and propagates.
mime_bundle <- function(value, mimetypes = getOption("corvane.mimetypes", default_mimetypes)) {
  if (is_plain_scalar(value) && all(mimetypes %in% default_mimetypes)) {
    return(scalar_bundle(value, mimetypes))
  }
  plain <- utf8_text(paste(capture_print(value), collapse = "\n"))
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
    if (!done && length(lines)) cat(lines, sep = "\n")
  })
  print(value)
  done <- TRUE
  sink()
  close(con)
  on.exit()
  lines
}
