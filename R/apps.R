# Apps and pages a cell opens in a browser (shiny::runApp(), browseURL(),
# plumber's API docs, an htmlwidget printed to the viewer): there is no
# browser window beside a notebook, so each is shown in the cell's output
# instead, as a frame on its address with a link to it. The frame is what a
# live notebook shows while the app runs; the link is what a saved or
# exported notebook keeps. An app that blocks its cell (runApp()) ends with
# the interrupt, as in R's console: the notebook's stop button.

# The options R packages call to open an address or show a page, each set
# at start unless the user set it before (in ~/.Rprofile, say).
app_viewer_options <- function() {
  list(shiny.launch.browser = function(url) show_app(url),
       browser = function(url, ...) show_app(url),
       viewer = function(url, height = NULL) show_app(url, height = height),
       plumber.docs.callback = function(url) show_app(url),
       # a profile printed (in a function, say) is shown as its value is
       profvis.print = function(x, ...) display(x))
}

install_app_viewers <- function() {
  mine <- app_viewer_options()
  unset <- mine[vapply(names(mine), function(name) is.null(getOption(name)), NA)]
  # R sets browser itself, to the program R_BROWSER names (xdg-open): that
  # is no choice of the user's, and a window it opened would be on the
  # kernel's machine, not beside the notebook
  if (identical(getOption("browser"), Sys.getenv("R_BROWSER"))) unset$browser <- mine$browser
  if (length(unset)) options(unset)
  invisible()
}

# The height of an app's frame, in CSS pixels, unless the caller gives one.
app_frame_height <- 500L

# Shows `url` in the cell: a frame on it and a link. A page on this machine
# is reached through the Jupyter server's proxy when one is named (option
# corvane.app.proxy, a URL with "{port}" in it; else JupyterHub's
# jupyter-server-proxy under JUPYTERHUB_SERVICE_PREFIX): the browser that
# shows the notebook need not run on the kernel's machine. A local file
# (a page written for a viewer, a vignette) is named only: a notebook's
# browser opens no file of the kernel's machine.
show_app <- function(url, height = NULL) {
  url <- as.character(url)[1]
  if (is.na(url) || !nzchar(url)) return(invisible(NULL))
  if (!grepl("^https?://", url, ignore.case = TRUE)) {
    # a file (file:// or a path), or a scheme no frame shows: named only
    publish_display(list("text/plain" = paste("Opened", sub("^file://", "", url))))
    return(invisible(url))
  }
  shown <- proxied_url(url)
  height <- if (is_positive_number(height)) as.integer(height) else app_frame_height
  link <- html_attribute(shown)
  html <- sprintf(paste0("<iframe src=\"%s\" style=\"width: 100%%; height: %dpx; border: none;\">",
                         "</iframe><p><a href=\"%s\" target=\"_blank\">%s</a></p>"),
                  link, height, link, html_escape(shown))
  publish_display(list("text/plain" = shown, "text/html" = html))
  invisible(url)
}

# Text as the value of an HTML attribute in double quotes.
html_attribute <- function(text) {
  gsub("\"", "&quot;", html_escape(text), fixed = TRUE)
}

local_hosts <- c("127.0.0.1", "localhost", "0.0.0.0", "[::1]", "::1")

# `url` as the notebook's browser reaches it.
proxied_url <- function(url) {
  parts <- regmatches(url, regexec("^(https?)://([^/:]+|\\[[^]]*\\])(:([0-9]+))?(/.*)?$", url))[[1]]
  if (!length(parts) || !parts[[3]] %in% local_hosts) return(url)
  port <- if (nzchar(parts[[5]])) parts[[5]] else if (parts[[2]] == "https") "443" else "80"
  template <- app_proxy()
  if (is.null(template)) return(url)
  path <- sub("^/", "", parts[[6]])
  paste0(gsub("{port}", port, template, fixed = TRUE), path)
}

app_proxy <- function() {
  own <- getOption("corvane.app.proxy")
  if (is.character(own) && length(own) == 1L && !is.na(own) && grepl("{port}", own, fixed = TRUE)) {
    return(if (grepl("/$", own)) own else paste0(own, "/"))
  }
  prefix <- Sys.getenv("JUPYTERHUB_SERVICE_PREFIX")
  if (nzchar(prefix)) {
    return(paste0(if (grepl("/$", prefix)) prefix else paste0(prefix, "/"), "proxy/{port}/"))
  }
  NULL
}
