# Kernel spec installation.

kernelspec_dir <- function(user, name) {
  base <- if (user) jupyter_data_dir() else file.path("/usr/local/share/jupyter")
  file.path(base, "kernels", name)
}

# The library comes to R through kernel.json's environment, not through the
# code R runs, so that no path is ever read as R code; a library that is
# gone is left out by .libPaths().
kernel_start_code <- paste0('.libPaths(c(Sys.getenv("CORVANE_LIBRARY"), .libPaths())); ',
                            "CorvaneKernel::main()")

kernelspec_json <- function(displayname, rhome = R.home("bin"), interrupt_mode = "signal",
                            library = NULL, log_level = NULL, log_file = NULL) {
  r <- file.path(rhome, "R")
  env <- c(CORVANE_LIBRARY = library, CORVANE_LOG_LEVEL = log_level,
           CORVANE_LOG_FILE = log_file)
  spec <- list(
    argv = c(r, "--no-echo", "--no-restore", "--no-save",
             "-e", kernel_start_code, "--args", "{connection_file}"),
    display_name = displayname,
    language = "R",
    interrupt_mode = interrupt_mode,
    # launchers that encrypt put CurveZMQ keys into the connection file only
    # for kernels that list the scheme (a JSON list); front ends offer their debugger
    # for kernels whose spec says so
    metadata = list(supported_encryption = list("curve"), debugger = TRUE)
  )
  if (length(env)) spec$env <- as.list(env)
  spec
}

# The library this package was loaded from, when R would not find it there by
# itself: installed into an R_LIBS library only, the kernel would otherwise
# run another installed copy, or none. R's own libraries are not recorded, so
# that an R_LIBS the launcher sets (a developer's private build) still comes
# first.
package_library <- function() {
  library <- normalizePath(dirname(getNamespaceInfo("CorvaneKernel", "path")), mustWork = FALSE)
  defaults <- normalizePath(c(.Library.site, .Library), mustWork = FALSE)
  if (library %in% defaults) NULL else library
}

#' Install the kernel spec
#'
#' Writes a Jupyter kernel spec that starts R with this package's kernel, so
#' that Jupyter front ends (JupyterLab, the notebook, `jupyter console`,
#' nbclient) offer it under `displayname`.
#'
#' @param user Install for the current user (in the user's Jupyter data
#'   directory) rather than system-wide under `/usr/local/share/jupyter`.
#' @param name Name of the kernel spec, as given to `--kernel` or
#'   `kernel_name`.
#' @param displayname Name shown in front ends' kernel menus.
#' @param rhome Directory of the `R` executable the kernel runs.
#' @param interrupt_mode How front ends interrupt the kernel: `"signal"`
#'   sends it SIGINT, `"message"` an `interrupt_request` on the control
#'   channel, which the kernel answers and acts on even while R computes.
#'   Launchers that start kernels on another host or in a container (where
#'   no signal reaches) need `"message"`.
#' @param library The R library the kernel loads this package from, ahead of
#'   any the launcher's `R_LIBS` names. By default the library this copy was
#'   loaded from, unless it is one of R's own (site) libraries, which every R
#'   finds anyway. `NULL`: none recorded.
#' @param log_level How much the kernel writes to its log: `"warning"` (what
#'   went wrong, the default), `"info"` (also its start: versions, process,
#'   library, connection file) or `"debug"` (also every request and reply).
#'   Written into kernel.json as the environment variable `CORVANE_LOG_LEVEL`,
#'   which can also be set by hand.
#' @param log_file A file the kernel appends its log lines to, with the time,
#'   besides the launcher's stderr (`CORVANE_LOG_FILE`). `NULL`: none.
#' @return The directory the kernel spec was written to, invisibly.
#' @examples
#' \dontrun{
#' installspec()
#' installspec(user = FALSE)
#' installspec(name = "corvane-remote", interrupt_mode = "message")
#' }
#' @rdname kernelspec
#' @export
installspec <- function(user = TRUE, name = "corvane", displayname = "R (Corvane)",
                        rhome = R.home("bin"), interrupt_mode = c("signal", "message"),
                        library = package_library(), log_level = NULL, log_file = NULL) {
  stopifnot(is.character(name), length(name) == 1L, grepl("^[A-Za-z0-9._-]+$", name))
  stopifnot(is.character(displayname), length(displayname) == 1L)
  interrupt_mode <- match.arg(interrupt_mode)
  single_text <- function(x) is.null(x) || (is.character(x) && length(x) == 1L && !is.na(x))
  stopifnot(single_text(library), single_text(log_file))
  if (!is.null(log_level)) log_level <- match.arg(log_level, log_levels)
  dir <- kernelspec_dir(isTRUE(user), name)
  dir.create(dir, recursive = TRUE, showWarnings = FALSE)
  if (!dir.exists(dir)) stop("cannot create ", dir)
  spec <- kernelspec_json(displayname, rhome, interrupt_mode, library, log_level, log_file)
  writeLines(jsonlite::toJSON(spec, auto_unbox = TRUE, pretty = TRUE),
             file.path(dir, "kernel.json"), useBytes = TRUE)
  # the logos, and kernel.js, which the classic Notebook loads (Alt+- types <-)
  resources <- system.file("kernelspec", package = "CorvaneKernel")
  for (file in c("logo-32x32.png", "logo-64x64.png", "kernel.js")) {
    source <- file.path(resources, file)
    if (file.exists(source)) file.copy(source, file.path(dir, file), overwrite = TRUE)
  }
  invisible(dir)
}

#' Remove the kernel spec
#'
#' Deletes a kernel spec written by [installspec()].
#'
#' @return `TRUE` if a kernel spec was removed, invisibly.
#' @rdname kernelspec
#' @export
removespec <- function(user = TRUE, name = "corvane") {
  stopifnot(is.character(name), length(name) == 1L, grepl("^[A-Za-z0-9._-]+$", name))
  dir <- kernelspec_dir(isTRUE(user), name)
  if (!dir.exists(dir)) return(invisible(FALSE))
  unlink(dir, recursive = TRUE)
  invisible(TRUE)
}
