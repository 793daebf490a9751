# Helpers shared by the package tests.

routine <- function(name) {
  getNativeSymbolInfo(paste0("_CorvaneKernel_", name), PACKAGE = "CorvaneKernel")
}

call_routine <- function(name, ...) .Call(routine(name), ...)

write_connection_file <- function(..., path = tempfile(fileext = ".json")) {
  fields <- list(...)
  writeLines(jsonlite::toJSON(fields, auto_unbox = TRUE), path)
  path
}
