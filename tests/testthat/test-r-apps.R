# Apps and pages opened from a cell: where the notebook's browser reaches
# them, and which of the user's own settings stay.

ck <- function(name) get(name, envir = asNamespace("CorvaneKernel"))

test_that("a page on this machine goes through the proxy named, any other as it is", {
  proxied <- ck("proxied_url")
  cases <- list(
    # url, corvane.app.proxy, JUPYTERHUB_SERVICE_PREFIX, shown
    list("http://127.0.0.1:7450", NULL, "", "http://127.0.0.1:7450"),
    list("http://127.0.0.1:7450/", NULL, "/user/ann/", "/user/ann/proxy/7450/"),
    list("http://localhost:8000/__docs__/?a=1", NULL, "/user/ann", "/user/ann/proxy/8000/__docs__/?a=1"),
    list("http://[::1]:81/x", "https://hub.example/p/{port}", "/user/ann/",
         "https://hub.example/p/81/x"),
    list("http://0.0.0.0/", "/proxy/{port}/", "", "/proxy/80/"),
    list("https://example.org:7450/", "/proxy/{port}/", "/user/ann/", "https://example.org:7450/"),
    # a proxy option without a port in it is no proxy
    list("http://127.0.0.1:9/", "/proxy/", "", "http://127.0.0.1:9/"))
  for (case in cases) {
    withr::with_options(list(corvane.app.proxy = case[[2]]),
      withr::with_envvar(c(JUPYTERHUB_SERVICE_PREFIX = case[[3]]),
        expect_identical(proxied(case[[1]]), case[[4]], info = case[[1]])))
  }
})

test_that("the viewers are set at start unless the user set them, R's own browser replaced", {
  mine <- function(url) NULL
  withr::with_options(list(shiny.launch.browser = mine, viewer = NULL,
                           plumber.docs.callback = NULL, browser = Sys.getenv("R_BROWSER")), {
    ck("install_app_viewers")()
    expect_identical(getOption("shiny.launch.browser"), mine)
    expect_true(is.function(getOption("viewer")))
    expect_true(is.function(getOption("plumber.docs.callback")))
    expect_true(is.function(getOption("browser")))
  })
  withr::with_options(list(browser = "firefox"), {
    ck("install_app_viewers")()
    expect_identical(getOption("browser"), "firefox")
  })
})

