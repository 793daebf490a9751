"""Widgets made in R as a person uses them: the widget manager that
ipywidgets publishes on npm (bundled from tests/browser/widgets, `make
test-browser` builds it) runs in headless Chromium against a kernel of
Debian's notebook server. An R slider renders, moving it runs an R observer
that redraws a plot in an Output widget, a button's click reaches R, a
reloaded page gets every widget back through request_states, and interact()
makes its controls. Latency and render time are printed, never asserted."""
import json
import os
import statistics
import time
import urllib.request

import pytest

from test_notebook_browser import TIMEOUT, browser, js, server, until  # noqa: F401
from selenium.webdriver.common.keys import Keys  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DIST = os.path.join(HERE, "widgets", "dist")


def put_content(server, path, model):
    """Saves a file or directory through the server's contents API."""
    url, token = server
    request = urllib.request.Request("%s/api/contents/%s" % (url, path),
                                     data=json.dumps(model).encode(), method="PUT",
                                     headers={"Authorization": "token %s" % token,
                                              "Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=TIMEOUT):
        pass


def open_page(driver, server, kernel=None):
    """The page on the notebook server, started on a new kernel or
    connected to `kernel`. The server marks its files as a sandbox, which
    would keep the page from its API: the test browser lifts that rule."""
    url, token = server
    driver.execute_cdp_cmd("Page.setBypassCSP", {"enabled": True})
    query = "token=%s" % token + ("&kernel=%s" % kernel if kernel else "")
    driver.get("%s/files/widgets/index.html?%s" % (url, query))
    until(driver, lambda d: js(d, "return !!(window.page && (page.ready || page.error))"),
          message="the page did not start")
    error = js(driver, "return page.error")
    assert not error, error


def run_cell(driver, code):
    """Runs a cell in the page; returns its status and what it wrote."""
    driver.set_script_timeout(TIMEOUT)
    result = driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "page.run(arguments[0]).then(done, (e) => done({status: 'failed', text: String(e)}));",
        code)
    assert result["status"] == "ok", result
    return result["text"]


@pytest.fixture(scope="module")
def page(browser, server):  # noqa: F811
    if not os.path.exists(os.path.join(DIST, "page.js")):
        pytest.skip("the widget page is not built: make test-browser builds it (npm ci)")
    put_content(server, "widgets", {"type": "directory"})
    for name in ("index.html", "page.js", "page.css"):
        with open(os.path.join(DIST, name), encoding="utf-8") as f:
            put_content(server, "widgets/" + name,
                        {"type": "file", "format": "text", "content": f.read()})
    open_page(browser, server)
    return browser


def model_id(driver, name):
    text = run_cell(driver, "cat(%s$model_id)" % name)
    return text.strip()


SLIDER_CELL = """
out <- Output()
s <- IntSlider(value = 3, min = 1, max = 40, description = "points")
redraws <- 0
observe(s, "value", function(change) with_output(out, {
  clear_output(wait = TRUE)
  redraws <<- redraws + 1
  plot(seq_len(change$new), main = paste("points:", change$new))
}))
VBox(list(s, out))
"""


def plot_shown(driver, n):
    """The Output widget shows the plot drawn for `n` points."""
    return js(driver, "return page.outputImages().some(t => t.includes('points: ' + arguments[0]))", n)


def test_a_slider_renders_and_moving_it_redraws_a_plot_in_an_output(page):
    run_cell(page, SLIDER_CELL)
    until(page, lambda d: js(d, "return document.querySelectorAll('.widget-slider .noUi-handle').length"),
          message="no slider was drawn")
    readout = js(page, "return document.querySelector('.widget-readout').textContent.trim()")
    assert readout == "3"
    # the keyboard moves the handle as a drag does: one step right
    handle = page.find_element("css selector", ".widget-slider .noUi-handle")
    handle.click()
    handle.send_keys(Keys.ARROW_RIGHT)
    until(page, lambda d: plot_shown(d, 4), message="the plot was not redrawn in the Output")
    # what the README shows
    page.find_elements("css selector", ".cell")[0].screenshot(os.path.join(DIST, "widgets.png"))
    # the value reached R, and the plot went into the widget, not the page
    assert run_cell(page, "cat(s$value)").strip() == "4"
    assert js(page, "return [...document.querySelectorAll('.cell img, .cell svg')]"
                    ".filter(e => !e.closest('.widget-output')).length") == 0
    assert js(page, "return page.captured") > 0


def test_slider_to_redrawn_plot_latency(page):
    """Figures only: the time from a new value in the slider's model (what a
    drag sets) to the redrawn plot in the page."""
    sid = model_id(page, "s")
    times = []
    page.set_script_timeout(TIMEOUT)
    for n in range(10, 30):
        elapsed = page.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const n = arguments[1];
            page.manager.get_model(arguments[0]).then((m) => {
              const start = performance.now();
              m.set('value', n);
              m.save_changes();
              const look = () => {
                if (page.outputImages().some(t => t.includes('points: ' + n))) {
                  return done(performance.now() - start);
                }
                requestAnimationFrame(look);
              };
              look();
            });""", sid, n)
        times.append(elapsed)
    print("\nslider to redrawn plot: median %.0f ms, max %.0f ms over %d moves"
          % (statistics.median(times), max(times), len(times)))


def test_a_button_click_reaches_r(page):
    run_cell(page, 'clicks <- 0; b <- Button(description = "Count me"); '
                   'on_click(b, function(b) clicks <<- clicks + 1); b')
    until(page, lambda d: js(d, "return [...document.querySelectorAll('button.widget-button')]"
                                ".some(b => b.textContent.includes('Count me'))"),
          message="no button was drawn")
    button = [b for b in page.find_elements("css selector", "button.widget-button")
              if "Count me" in b.text][0]
    button.click()
    button.click()
    until(page, lambda d: run_cell(d, "cat(clicks)").strip() == "2",
          message="the clicks did not reach R")


def test_interact_makes_its_controls(page):
    run_cell(page, 'interact(function(n, shout) cat(if (shout) "N =" else "n =", n, "\\n"), '
                   'n = c(1, 9), shout = FALSE)')
    until(page, lambda d: js(d, """
        const box = [...document.querySelectorAll('.widget-interact')].pop();
        return !!box && box.querySelectorAll('.widget-slider').length === 1 &&
               box.querySelectorAll('.widget-checkbox').length === 1 &&
               box.querySelector('.widget-output').textContent.includes('n = 5');"""),
          message="interact() did not show its controls and first output")
    checkbox = page.find_elements("css selector", ".widget-interact .widget-checkbox input")[-1]
    checkbox.click()
    until(page, lambda d: "N = 5" in js(d, "return [...document.querySelectorAll("
                                           "'.widget-interact .widget-output')].pop().textContent"),
          message="the checkbox did not rerun the function")


def test_a_hundred_widgets_render(page):
    """Figures only: one cell of 100 sliders, from the request to every one
    drawn."""
    start = time.monotonic()
    run_cell(page, "VBox(lapply(1:100, function(i) IntSlider(value = i, description = 'many')))")
    until(page, lambda d: js(d, "return document.querySelectorAll('.widget-slider').length") >= 100,
          message="the hundred sliders were not drawn")
    print("\n100 sliders in one cell rendered in %.0f ms" % ((time.monotonic() - start) * 1000))


def test_a_reload_restores_every_widget_through_request_states(page, server):  # noqa: F811
    sid = model_id(page, "s")
    run_cell(page, "s$value <- 17")
    kernel = js(page, "return page.kernelId")
    open_page(page, server, kernel=kernel)
    page.set_script_timeout(TIMEOUT)
    page.execute_async_script("const done = arguments[arguments.length - 1];"
                              "page.restore([arguments[0]]).then(done, (e) => done(String(e)));",
                              sid)
    until(page, lambda d: js(d, "return document.querySelector('.widget-readout') &&"
                                " document.querySelector('.widget-readout').textContent.trim()") == "17",
          message="the slider did not come back with its value")
    assert js(page, "return page.fellBack") is False
    # and it is live: R's changes still reach it
    run_cell(page, "s$value <- 18")
    until(page, lambda d: js(d, "return document.querySelector('.widget-readout')"
                                ".textContent.trim()") == "18",
          message="the restored slider does not follow R")
