# Kernel spec installation.

kernelspec_dir <- function(user, name) {
  base <- if (user) jupyter_data_dir() else file.path("/usr/local/share/jupyter")
  file.path(base, "kernels", name)
}

kernelspec_json <- function(displayname, rhome = R.home("bin"), interrupt_mode = "signal") {
  r <- file.path(rhome, "R")
  list(
    argv = c(r, "--no-echo", "--no-restore", "--no-save",
             "-e", "CorvaneKernel::main()", "--args", "{connection_file}"),
    display_name = displayname,
    language = "R",
    interrupt_mode = interrupt_mode,
    # front ends offer their debugger for kernels whose spec says so
    metadata = list(debugger = TRUE)
  )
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
                        rhome = R.home("bin"), interrupt_mode = c("signal", "message")) {
  stopifnot(is.character(name), length(name) == 1L, grepl("^[A-Za-z0-9._-]+$", name))
  stopifnot(is.character(displayname), length(displayname) == 1L)
  interrupt_mode <- match.arg(interrupt_mode)
  dir <- kernelspec_dir(isTRUE(user), name)
  dir.create(dir, recursive = TRUE, showWarnings = FALSE)
  if (!dir.exists(dir)) stop("cannot create ", dir)
  spec <- kernelspec_json(displayname, rhome, interrupt_mode)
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
