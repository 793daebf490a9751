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
#' `display()` also takes the arguments of IRdisplay's `display()`: further
#' named arguments are the display's metadata, `mimetypes` the forms to send
#' (text/plain always among them) and `error_handler` a function called
#' with the error of a form that fails (the form is then left out). Loading
#' IRdisplay makes its `display()` and `clear_output()` these very
#' functions, so that `library(IRdisplay)` masks nothing and
#' `IRdisplay::display(x, id = TRUE)` returns an id too.
#'
#' @param obj,x The value to show.
#' @param ... Metadata of the display, by form (IRdisplay's convention).
#' @param id A display id (a string), `TRUE` for a new one, or `NULL` for a
#'   display that is never updated.
#' @param mimetypes The forms to send, `NULL` for those a value is shown in.
#' @param error_handler A function that gets the error of a failing form;
#'   `NULL`: such forms are left out.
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
display <- function(obj, ..., id = NULL, mimetypes = NULL, error_handler = NULL) {
  metadata <- list(...)
  named <- if (is.null(names(metadata))) rep(FALSE, length(metadata)) else nzchar(names(metadata))
  if (!all(named)) {
    # display(x, "an-id"), as the kernel's display() was first called
    if (sum(!named) > 1L || !is.null(id)) {
      stop("display() takes metadata as named arguments", call. = FALSE)
    }
    id <- metadata[[which(!named)]]
    metadata <- metadata[named]
  }
  if (missing(obj)) {
    # display(x = value), as the kernel's display() was first written
    if (!"x" %in% names(metadata)) stop("display() needs a value to show", call. = FALSE)
    obj <- metadata$x
    metadata$x <- NULL
  }
  id <- display_id(id, allow_new = TRUE)
  if (inherits(obj, plot_classes)) {
    if (!is.null(id)) stop("a plot cannot be shown under a display id", call. = FALSE)
    print(obj)
    return(invisible(NULL))
  }
  send_display(obj, id, update = FALSE, metadata = metadata, mimetypes = mimetypes,
               error_handler = error_handler)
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

send_display <- function(x, id, update, metadata = list(), mimetypes = NULL,
                         error_handler = NULL) {
  mimetypes <- if (is.null(mimetypes)) result_mimetypes()
               else union("text/plain", as.character(unlist(mimetypes)))
  bundle <- mime_bundle(x, mimetypes, on_error = error_handler)
  own <- bundle_metadata(x, bundle)
  for (mime in names(metadata)) own[[mime]] <- metadata[[mime]]
  metadata <- own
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
# global environment, before what the user attaches later). IRdisplay's
# functions of the same names become the kernel's once IRdisplay loads:
# cells written for IRkernel call them by name after library(IRdisplay), or
# as IRdisplay::display(), and they then do what the kernel's do (ids
# included) instead of masking them.
attach_user_functions <- function() {
  if (!"package:CorvaneKernel" %in% search()) {
    tryCatch(suppressPackageStartupMessages(attachNamespace("CorvaneKernel")),
             error = function(e) process_log("could not attach the package: ",
                                             conditionMessage(e)))
  }
  route_irdisplay()
  invisible()
}

irdisplay_routed <- c("display", "clear_output")

route_irdisplay <- function() {
  if (isNamespaceLoaded("IRdisplay")) {
    take_irdisplay()
  } else {
    hook <- packageEvent("IRdisplay", "onLoad")
    if (!any(vapply(getHook(hook), identical, NA, irdisplay_loaded))) {
      setHook(hook, irdisplay_loaded)
    }
  }
  invisible()
}

irdisplay_loaded <- function(...) take_irdisplay()

# IRdisplay's namespace holds the kernel's functions in place of its own;
# attaching it copies them from there, and a package environment attached
# before is mended too.
take_irdisplay <- function() {
  own <- asNamespace("CorvaneKernel")
  envs <- list(asNamespace("IRdisplay"))
  if ("package:IRdisplay" %in% search()) envs <- c(envs, list(as.environment("package:IRdisplay")))
  for (env in envs) {
    for (name in irdisplay_routed) {
      tryCatch(replace_function(name, get(name, own), env),
               error = function(e) process_log("could not route IRdisplay's ", name, "(): ",
                                               conditionMessage(e)))
    }
  }
  invisible()
}
