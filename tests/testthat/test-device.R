# The SVG device opened for a kernel in this process: its pages reach the
# kernel's iopub socket as display_data, and a device that outlives its
# kernel neither publishes nor touches it. Opened for R, it leaves its page to
# R; and R's own devices can be watched for interrupts and new pages.

no_aliases <- list(system = list(), user = list())

# Pages are read as SVG documents: text that is not one well-formed document
# fails in the parser, which says what is wrong and where, and an element
# outside the SVG namespace is not found.
svg_ns <- c(svg = "http://www.w3.org/2000/svg")

svg_nodes <- function(doc, path) xml2::xml_find_all(doc, path, svg_ns)

# What the checks below look at: the root's size attributes, the name of its
# first child, the number of circles and the text of every text element.
svg_outline <- function(text) {
  doc <- xml2::read_xml(text)
  root <- svg_nodes(doc, "/svg:svg")
  if (length(root) != 1L) stop("the root is not an svg element of the SVG namespace")
  attrs <- xml2::xml_attrs(root[[1]])
  list(size = attrs[intersect(c("width", "height", "viewBox"), names(attrs))],
       first = xml2::xml_name(xml2::xml_child(root[[1]], 1)),
       circles = length(svg_nodes(doc, "//svg:circle")),
       texts = xml2::xml_text(svg_nodes(doc, "//svg:text")))
}

device_kernel <- function() {
  ports <- integer()
  while (length(ports) < 5) {
    utils::capture.output(type = "message", port <- pbdZMQ::random_open_port())
    ports <- unique(c(ports, port))
  }
  ports <- as.list(setNames(ports, c("hb", "iopub", "shell", "control", "stdin")))
  path <- write_connection_file(
    transport = "tcp", ip = "127.0.0.1", key = "device-test-key",
    signature_scheme = "hmac-sha256", hb_port = ports$hb, iopub_port = ports$iopub,
    shell_port = ports$shell, control_port = ports$control, stdin_port = ports$stdin
  )
  invisible(utils::capture.output(kernel <- call_routine("init_kernel", path)))
  invisible(utils::capture.output(call_routine("boot_kernel", kernel)))
  list(handle = kernel, ports = ports)
}

draw_and_close <- function(kernel, code) {
  call_routine("cvk_device", kernel, "white", 7, 5, 12, FALSE, no_aliases)
  expect_identical(names(grDevices::dev.cur()), "devCVK")
  code()
  grDevices::dev.off()
}

# Pages drawn until one arrives on the subscriber: a TCP subscription takes
# effect in the background, so the first pages may be dropped by the PUB
# socket before it does.
first_display <- function(kernel, client, code, seconds = 10) {
  deadline <- Sys.time() + seconds
  while (Sys.time() < deadline) {
    draw_and_close(kernel, code)
    poll_until <- Sys.time() + 0.2
    while (Sys.time() < poll_until) {
      text <- call_routine("iopub_recv", client)
      if (!nzchar(text)) next
      message <- jsonlite::fromJSON(text, simplifyVector = FALSE)
      if (identical(message$header$msg_type, "display_data")) return(message)
    }
  }
  stop("no display_data within ", seconds, " s")
}

test_that("a closed page is published as display_data with its SVG text", {
  skip_if_not_installed("pbdZMQ")
  kernel <- device_kernel()
  withr::local_options(corvane.client_key = "device-test-key")
  invisible(utils::capture.output(client <- call_routine(
    "run_client", kernel$ports$hb, kernel$ports$iopub, kernel$ports$shell,
    kernel$ports$control, kernel$ports$stdin)))

  # Pages are published with the request being handled as their parent.
  request <- jsonlite::toJSON(list(
    header = list(date = "2026-01-01T00:00:00Z", msg_id = "device-test-request",
                  msg_type = "execute_request", session = "device-tests",
                  username = "tester", version = "5.2"),
    parent_header = setNames(list(), character()), metadata = setNames(list(), character()),
    content = list(code = "plot(1:10)", silent = FALSE)
  ), auto_unbox = TRUE)
  call_routine("client_exec_request", client, request)
  record <- call_routine("sock_recv", kernel$handle, "shell")
  expect_identical(record$header$msg_id, "device-test-request")

  message <- first_display(kernel$handle, client, function() plot(1:10, main = "a < b"))
  expect_identical(message$parent_header$msg_id, "device-test-request")
  expect_true("data" %in% names(message$content))
  expect_identical(sort(names(message$content$data)), c("image/svg+xml", "text/plain"))
  expect_identical(message$content$data[["text/plain"]], "plot without title")
  # the size to show it at, in CSS pixels
  expect_identical(message$content$metadata,
                   list("image/svg+xml" = list(height = 360L, width = 504L)))
  expect_identical(message$metadata, setNames(list(), character()))
  svg <- message$content$data[["image/svg+xml"]]
  expect_false(grepl("\n", svg, fixed = TRUE))   # published without its line feeds
  page <- svg_outline(svg)
  expect_identical(page$size, c(width = "504.00px", height = "360.00px",
                                viewBox = "0 0 504.00 360.00"))
  expect_identical(page$first, "defs")   # the style sheet before any drawing
  expect_identical(page$circles, 10L)
  # the title, escaped in the text and whole again once parsed
  expect_true("a < b" %in% page$texts, info = paste(page$texts, collapse = " | "))

  invisible(utils::capture.output({ rm(client); gc() }))
})

test_that("a device whose kernel was collected closes without publishing", {
  skip_if_not_installed("pbdZMQ")
  kernel <- device_kernel()
  call_routine("cvk_device", kernel$handle, "white", 7, 5, 12, TRUE, no_aliases)
  device <- grDevices::dev.cur()
  plot(1:3)
  kernel <- NULL
  invisible(utils::capture.output(gc()))
  # The next page start and the close run with the kernel gone.
  plot(4:6)
  expect_silent(grDevices::dev.off(device))
  expect_false(device %in% grDevices::dev.list())
})

test_that("the kernel argument must be a live kernel handle", {
  expect_error(call_routine("cvk_device", 1, "white", 7, 5, 12, FALSE, no_aliases),
               "expected an external pointer handle", fixed = TRUE)
  cleared <- new("externalptr")
  expect_error(call_routine("cvk_device", cleared, "white", 7, 5, 12, FALSE, no_aliases),
               "kernel handle is no longer valid", fixed = TRUE)
  expect_error(call_routine("cvk_device", cleared, c("a", "b"), 7, 5, 12, FALSE, no_aliases),
               "Expecting a single string value")
  expect_identical(names(grDevices::dev.cur()), "null device")
})

capture <- function(code, limit = Inf, standalone = FALSE) {
  page <- new.env()
  call_routine("cvk_capture_device", "white", 7, 5, 12, standalone, no_aliases, limit, page)
  expect_identical(names(grDevices::dev.cur()), "devCVK")
  code()
  grDevices::dev.off()
  as.list(page)
}

test_that("the capture device leaves its page, or that it was too heavy, to R", {
  page <- capture(function() plot(1:10, main = "a < b"))
  expect_false(page$over_limit)
  outline <- svg_outline(page$svg)
  expect_identical(outline$size[["viewBox"]], "0 0 504.00 360.00")
  expect_identical(outline$first, "defs")
  expect_identical(outline$circles, 10L)
  expect_identical(Encoding(page$svg), "unknown")   # ASCII

  # within the limit exactly as without one
  again <- capture(function() plot(1:10, main = "a < b"), limit = nchar(page$svg) + 1000)
  expect_identical(again$svg, page$svg)

  heavy <- capture(function() plot(1:1000), limit = 5000)
  expect_identical(heavy, list(over_limit = TRUE))
  # only the page open at close counts
  light <- capture(function() { plot(1:1000); plot(1:3) }, limit = 20000)
  expect_false(light$over_limit)
  expect_identical(svg_outline(light$svg)$circles, 3L)

  expect_identical(capture(function() NULL), list())   # no page, nothing to say
  utf8 <- capture(function() plot(1, main = "\u00e9t\u00e9"))
  expect_identical(Encoding(utf8$svg), "UTF-8")
  texts <- svg_outline(utf8$svg)$texts
  expect_true("\u00e9t\u00e9" %in% texts, info = paste(texts, collapse = " | "))
})

test_that("plots keep a bounded number of font files mapped, and measure alike", {
  skip_if_not(file.exists("/proc/self/maps"))
  font_mappings <- function() {
    maps <- readLines("/proc/self/maps")
    sum(grepl("\\.(ttf|ttc|otf|pfb|pfa|woff2?)$", maps, ignore.case = TRUE))
  }
  # plain, bold and italic text, and two pages on one device
  mixed <- function() {
    plot(1:10, main = "bold title", sub = "plain")
    text(5, 5, "italic", font = 3)
    plot(1:3, main = "second page")
  }
  first <- capture(mixed)
  mapped <- font_mappings()
  for (i in 1:60) capture(mixed)
  invisible(gc())
  expect_lte(font_mappings(), mapped)

  # Text measured after other fonts were set is measured as at first.
  expect_identical(capture(mixed)$svg, first$svg)
})

test_that("a page is an SVG document of its size, its style rules for itself alone", {
  for (standalone in c(FALSE, TRUE)) {
    page <- capture(function() {
      plot(1:10, main = "a < b", col = "red")
      rasterImage(as.raster(matrix(c("red", "blue"), 1)), 2, 2, 4, 4)
    }, standalone = standalone)
    doc <- xml2::read_xml(page$svg)
    root <- xml2::xml_root(doc)
    expect_identical(xml2::xml_name(root), "svg")
    expect_identical(unname(xml2::xml_ns(doc)[["d1"]]), "http://www.w3.org/2000/svg")
    expect_identical(xml2::xml_attrs(root)[c("width", "height", "viewBox")],
                     c(width = "504.00px", height = "360.00px", viewBox = "0 0 504.00 360.00"))
    expect_length(xml2::xml_find_all(doc, "//d1:circle", xml2::xml_ns(doc)), 10L)
    # the raster's link resolves in the XLink namespace
    image <- xml2::xml_find_first(doc, "//d1:image", xml2::xml_ns(doc))
    expect_match(xml2::xml_attr(image, "xlink:href", ns = xml2::xml_ns(doc)), "^data:image/png;base64,")
    # every rule of the style sheet starts with the document's own id
    id <- xml2::xml_attr(root, "id")
    expect_match(id, "^cvk-[0-9a-f]{12}$")
    style <- xml2::xml_text(xml2::xml_find_first(doc, "//d1:style", xml2::xml_ns(doc)))
    selectors <- trimws(strsplit(sub("\\{.*", "", style), ",")[[1]])
    expect_identical(selectors, paste0("#", id, " ", c("line", "polyline", "polygon", "path",
                                                      "rect", "circle")))
  }
})

test_that("the capture device checks its page and limit", {
  for (limit in list(-1, NA_real_)) {
    expect_error(call_routine("cvk_capture_device", "white", 7, 5, 12, FALSE, no_aliases,
                              limit, new.env()), "page limit", fixed = TRUE)
  }
  expect_error(call_routine("cvk_capture_device", "white", 7, 5, 12, FALSE, no_aliases,
                            Inf, list()), "the page must be an environment", fixed = TRUE)
  expect_identical(names(grDevices::dev.cur()), "null device")
})

test_that("a watched device counts its pages, and a closed one cannot be watched", {
  record <- new.env()
  grDevices::pdf(NULL)
  device <- grDevices::dev.cur()
  call_routine("cvk_watch_device", device, record)
  plot(1:3)
  lines(3:1)
  grid::grid.newpage()
  expect_identical(record$pages, 2L)
  grDevices::dev.off(device)
  expect_error(call_routine("cvk_watch_device", device, record), "is open", fixed = TRUE)
  expect_error(call_routine("cvk_watch_device", 1L, NULL), "no graphics device 1", fixed = TRUE)
})
