"""A Shiny app started in a notebook cell, as a person uses it in Notebook:
its page shows in the cell's output while the cell runs, a slider moved
there changes the app's text, and the stop button ends the app."""
import urllib.request

import pytest
from selenium.webdriver.common.by import By

from test_notebook_browser import (browser, done, js, notebook_json,  # noqa: F401
                                   open_with_kernel, put_notebook, server, until)

APP = (
    "library(shiny)\n"
    'ui <- fluidPage(sliderInput("n", "n", 1, 100, 5), textOutput("out"))\n'
    'server <- function(input, output) output$out <- renderText(paste("n is", input$n))\n'
    "runApp(shinyApp(ui, server))"
)


@pytest.fixture(scope="module")
def app(browser, server):  # noqa: F811
    put_notebook(server, "app.ipynb", notebook_json([APP]))
    open_with_kernel(browser, server, "app.ipynb")
    js(browser, "Jupyter.notebook.execute_cells([0])")
    frame = until(browser, lambda d: d.find_elements(By.CSS_SELECTOR, ".output_html iframe")
                  or None, message="the app is not shown in the cell")[0]
    return browser, frame


def test_the_app_shows_in_the_cell_reacts_and_stops(app):
    driver, frame = app
    url = frame.get_attribute("src")
    links = [a.get_attribute("href") for a in driver.find_elements(By.CSS_SELECTOR, ".output_html a")]
    assert url in links   # what a saved notebook keeps
    driver.switch_to.frame(frame)
    try:
        until(driver, lambda d: "n is 5" in d.find_element(By.ID, "out").text,
              message="the app's text did not show")
        # the slider moved through its own control, as dragging its handle does
        js(driver, "$('#n').data('ionRangeSlider').update({from: 42});"
                   "$('#n').trigger('change');")
        until(driver, lambda d: "n is 42" in d.find_element(By.ID, "out").text,
              message="the app did not react to its slider")
    finally:
        driver.switch_to.default_content()
    assert js(driver, "return Jupyter.notebook.get_cell(0).element.hasClass('running')")

    # the toolbar's stop button interrupts the kernel: the app ends with the cell
    driver.find_element(By.CSS_SELECTOR, "#interrupt_b, button[data-jupyter-action="
                        "'jupyter-notebook:interrupt-kernel']").click()
    until(driver, lambda d: done(d, [0]), message="the stop button did not end the app")

    def refused(_):
        try:
            urllib.request.urlopen(url, timeout=5)
            return False
        except OSError:
            return True
    until(driver, refused, message="the app still serves after the stop")
