# Widgets as R code sees them, without a front end: traits, their checks and
# the observers. What goes over the wire is tested end to end.

test_that("traits are read, set, checked and observed", {
  s <- IntSlider(value = 5, min = 0, max = 10, description = "n")
  seen <- list()
  observe(s, "value", function(change) seen[[length(seen) + 1L]] <<- change[c("old", "new")])
  s$value <- 7
  s$value <- 7            # no change, no call
  s$value <- 50           # kept within max
  s$max <- 4              # and within a bound that moves
  expect_identical(seen, list(list(old = 5L, new = 7L), list(old = 7L, new = 10L),
                              list(old = 10L, new = 4L)))
  expect_identical(s$value, 4L)
  for (bad in list(quote(s$value <- "x"), quote(s$value <- 1:2), quote(s$nope <- 1),
                   quote(s$value <- NULL), quote(IntSlider(nope = 1)))) {
    expect_error(eval(bad), "trait|has no")
  }
  unobserve(s, "value")
  s$value <- 1
  expect_length(seen, 3L)
  expect_match(format(s), "^IntSlider\\(description=\"n\", value=1, max=4\\)$")
})

test_that("a failing observer is reported and the others still run", {
  t <- Text()
  ran <- FALSE
  observe(t, "value", function(change) stop("broken"))
  observe(t, "value", function(change) ran <<- TRUE)
  expect_message(t$value <- "x", "Error in an observer of Text: broken")
  expect_true(ran)
})

test_that("a dropdown's value, label and index agree", {
  d <- Dropdown(c(one = 1, two = 2, three = 3), value = 2)
  expect_identical(list(d$value, d$label, d$index), list(2, "two", 1L))
  changes <- character()
  observe(d, c("value", "label"), function(change) {
    changes <<- c(changes, paste(change$name, format(change$old), format(change$new)))
  })
  d$label <- "three"
  expect_identical(d$value, 3)
  expect_identical(changes, c("value 2 3", "label two three"))
  expect_error(d$value <- 9, "not one of the options")
  d$options <- c("a", "b")
  expect_identical(list(d$value, d$index), list("a", 0L))
  expect_null(Dropdown()$value)
})

test_that("state goes out with arrays, nulls, references and buffers in place", {
  b <- Button(description = "go")
  img <- Image(value = as.raw(1:3))
  box <- HBox(list(b, img))
  s <- widget_state(box)
  expect_identical(unclass(widget_json(s$state[c("children", "_dom_classes", "tooltip")])),
                   '{"children":["IPY_MODEL_","IPY_MODEL_"],"_dom_classes":[],"tooltip":null}')
  s <- widget_state(img, prefix = list("id", "state"))
  expect_null(s$state$value)
  expect_identical(s$buffer_paths, list(list("id", "state", "value")))
  expect_identical(s$buffers, list(as.raw(1:3)))
  # paths arrive as JSON texts; each buffer lands where its path says
  state <- put_buffers(list(a = list(), b = 1L), c('["a", "x"]', '["c"]'),
                       list(as.raw(1), as.raw(2)))
  expect_identical(state, list(a = list(x = as.raw(1)), b = 1L, c = as.raw(2)))
})

test_that("JSON text is marked once and refuses what is not one string", {
  expect_s3_class(json_text("[]"), "corvane_json")
  expect_identical(unclass(json_value(list(a = I(1), b = NULL, c = NA, d = list()))),
                   '{"a":[1],"b":null,"c":null,"d":[]}')
  expect_identical(unclass(json_text(jsonlite::toJSON(1:2))), "[1,2]")
  expect_error(json_text(c("1", "2")), "one string")
  expect_error(json_text(NA_character_), "one string")
})

test_that("interact makes a control for each kind of argument", {
  kinds <- list(c(1, 10), c(0, 0.5), c(0, 10, 2), 5L, TRUE, "a", c("x", "y"), list(1, "b"))
  classes <- vapply(kinds, function(k) class(control_for("k", k))[[1]], "")
  expect_identical(classes, c("IntSlider", "FloatSlider", "IntSlider", "IntSlider", "Checkbox",
                              "Text", "Dropdown", "Dropdown"))
  expect_identical(control_for("k", c(1, 10), default = 3)$value, 3L)
  expect_null(control_for("k", sum))
  expect_error(interact(function(x) x, c(1, 2)), "by name")
})
