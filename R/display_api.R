# Displays from user code: a value shown in its rich forms where the cell's
# output is, possibly under a display id that later updates replace in place
# (a progress line, a live table).

#' Show values in the front end, and update them in place
#'
#' `display(x)` shows `x` in the cell's output in all the forms the kernel
#' gives values (plain text, HTML, Markdown, LaTeX, as
#' `options(corvane.mimetypes)` says), as a visible value would be shown, but at once
#' and whatever follows. With an `id` the display can be replaced later:
#' `update_display(x, id)` puts `x` in the place of every display shown
#' under `id`, in this cell or an earlier one. `clear_output()` clears the
#' cell's output; with `wait = TRUE` (the default) the front end clears it
#' only when the next output arrives, so that a display redrawn in a loop
#' does not flicker.
#'
#' Plot objects (ggplot, lattice, recorded plots) are drawn as the cell's
#' plots; they take no id.
#'
#' @param x The value to show.
#' @param id A display id (a string), `TRUE` for a new one, or `NULL` for a
#'   display that is never updated.
#' @param wait Whether the front end waits for the next output before it
#'   clears.
#' @return `display()` returns the display id (`NULL` without one),
#'   invisibly; `update_display()` returns `id` invisibly; `clear_output()`
#'   `NULL`, invisibly.
#' @examples
#' \dontrun{
#' id <- display("starting", id = TRUE)
#' for (i in 1:10) {
#'   Sys.sleep(0.2)
#'   update_display(sprintf("step %d of 10", i), id)
#' }
#' }
#' @export
display <- function(x, id = NULL) {
  id <- display_id(id, allow_new = TRUE)
  if (inherits(x, plot_classes)) {
    if (!is.null(id)) stop("a plot cannot be shown under a display id", call. = FALSE)
    print(x)
    return(invisible(NULL))
  }
  send_display(x, id, update = FALSE)
  invisible(id)
}

#' @rdname display
#' @export
update_display <- function(x, id) {
  if (missing(id)) stop("update_display() needs the id of the display to update", call. = FALSE)
  id <- display_id(id, allow_new = FALSE)
  if (inherits(x, plot_classes)) stop("a plot cannot be shown under a display id", call. = FALSE)
  send_display(x, id, update = TRUE)
  invisible(id)
}

# clear_output() itself is the kernel's (display.R); it is documented here.
#' @rdname display
#' @name clear_output
#' @usage clear_output(wait = TRUE)
#' @export clear_output
NULL

send_display <- function(x, id, update) {
  bundle <- mime_bundle(x)
  metadata <- bundle_metadata(x, bundle)
  transient <- if (is.null(id)) NULL else list(display_id = id)
  publish_display(bundle, metadata, transient = transient, update = update)
}

display_id <- function(id, allow_new) {
  if (is.null(id) && allow_new) return(NULL)
  if (isTRUE(id) && allow_new) return(new_display_id())
  if (!is.character(id) || length(id) != 1L || is.na(id) || !nzchar(id)) {
    stop("a display id must be a non-empty string", if (allow_new) " (or TRUE for a new one)",
         call. = FALSE)
  }
  id
}

# Unique in the process and across kernels; R's random numbers are the
# user's and are left alone.
new_display_id <- function() {
  kernel_state$display_serial <- kernel_state$display_serial + 1L
  paste0(sub("^file", "", basename(tempfile())), "-", Sys.getpid(), "-", kernel_state$display_serial)
}

# display(), comm_manager() and the rest are called by name in cells, as
# under other R kernels, so the package is on the search path (after the
# global environment, before what the user attaches later).
attach_user_functions <- function() {
  if ("package:CorvaneKernel" %in% search()) return(invisible())
  tryCatch(suppressPackageStartupMessages(attachNamespace("CorvaneKernel")),
           error = function(e) process_log("could not attach the package: ", conditionMessage(e)))
  invisible()
}
