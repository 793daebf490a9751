"""Plots on a notebook page in a real browser (headless Chromium on Debian's
notebook server): the size they are drawn at, plots of two kernels and an SVG
of the user's side by side with their colours intact, and a saved notebook
opened without trust still showing its plots."""
import json

import pytest

from test_notebook_browser import browser, done, js, notebook_json, put_notebook, server, until  # noqa: F401

# A square of the user's that must stay red, and a style rule of the user's
# own that must not reach the plots.
USER_SVG = ("<svg xmlns='http://www.w3.org/2000/svg' width='60' height='60'>"
            "<style>circle { fill: lime; }</style>"
            "<rect id='user-square' width='60' height='60' fill='red'/>"
            "<circle id='user-circle' cx='30' cy='30' r='5'/></svg>")

# The plots go out as SVG alone here, which Notebook then inlines into its
# page, as front ends without HTML do (the HTML form of a plot is an image of
# its own: test_exports_browser.py).
CELLS = [
    'cat(Sys.getpid(), "\\n"); options(corvane.plot.width = 4, corvane.plot.height = 3,'
    ' corvane.plot.html = FALSE); plot(1:10, col = "blue", main = "first  kernel")',
    "IRdisplay::display_svg(%s)" % json.dumps(USER_SVG),
    # run after a restart: another kernel's plot, of the same size
    'cat(Sys.getpid(), "\\n"); options(corvane.plot.width = 4, corvane.plot.height = 3,'
    ' corvane.plot.html = FALSE); barplot(1:3, col = "#008000", xpd = FALSE)',
]
FIRST, USER, SECOND = range(len(CELLS))


def open_notebook(driver, server, name):
    url, token = server
    # leave the page open before without its "unsaved changes" question
    js(driver, "if (window.Jupyter && Jupyter.notebook) { Jupyter.notebook.set_dirty(false); }"
               "window.onbeforeunload = null;")
    driver.get("%s/notebooks/%s?token=%s" % (url, name, token))
    until(driver, lambda d: js(d, "return !!(window.Jupyter && Jupyter.notebook &&"
                                  " Jupyter.notebook._fully_loaded)"),
          message="the notebook did not load")


def kernel_ready(driver):
    return js(driver, "var k = Jupyter.notebook.kernel;"
                      "return !!(k && k.is_connected() && k.info_reply &&"
                      " k.info_reply.implementation)")


def run_cells(driver, cells):
    js(driver, "Jupyter.notebook.execute_cells(arguments[0])", cells)
    until(driver, lambda d: done(d, cells), message="the cells did not finish")


def outputs(driver, cell):
    return js(driver, "return Jupyter.notebook.get_cell(arguments[0]).output_area.outputs", cell)


def printed(driver, cell):
    return "".join(o["text"] for o in outputs(driver, cell) if o["output_type"] == "stream")


def computed(driver, element, *properties):
    return js(driver, "var s = getComputedStyle(arguments[0]);"
                      "return arguments[1].map(function (p) { return s[p]; })",
              element, list(properties))


def in_output(driver, cell, selector):
    return js(driver, "return Jupyter.notebook.get_cell(arguments[0]).output_area.element"
                      "  .find(arguments[1]).get()", cell, selector)


RED, BLUE, GREEN, LIME, WHITE = ("rgb(255, 0, 0)", "rgb(0, 0, 255)", "rgb(0, 128, 0)",
                                 "rgb(0, 255, 0)", "rgb(255, 255, 255)")


@pytest.fixture(scope="module")
def page(browser, server):  # noqa: F811
    """Two kernels' plots and the user's SVG on one notebook page."""
    put_notebook(server, "plots.ipynb", notebook_json([(source, []) for source in CELLS]))
    open_notebook(browser, server, "plots.ipynb")
    until(browser, kernel_ready, message="the kernel did not start in the notebook")
    run_cells(browser, [FIRST, USER])
    js(browser, "window.restarted = false;"
                "Jupyter.notebook.events.one('kernel_ready.Kernel',"
                "  function () { window.restarted = true; });"
                "Jupyter.notebook.kernel.restart();")
    until(browser, lambda d: js(d, "return window.restarted") and kernel_ready(d),
          message="the kernel did not restart")
    run_cells(browser, [SECOND])
    return browser


def test_plots_of_two_kernels_and_the_user_s_svg_keep_their_colours(page):
    first, second = printed(page, FIRST).split(), printed(page, SECOND).split()
    assert first != second, "the second plot did not come from another kernel"

    (square,) = page.find_elements("css selector", "#user-square")
    assert computed(page, square, "fill") == [RED]
    (circle,) = page.find_elements("css selector", "#user-circle")
    assert computed(page, circle, "fill") == [LIME]

    # the first plot's points: blue rings, unfilled whatever the user's rule
    points = in_output(page, FIRST, ".output_svg svg circle")
    assert len(points) == 10
    assert all(computed(page, p, "fill", "stroke") == ["none", BLUE] for p in points)
    background = in_output(page, FIRST, ".output_svg svg > rect")[0]
    assert computed(page, background, "fill") == [WHITE]
    # the second kernel's bars are green
    bars = [r for r in in_output(page, SECOND, ".output_svg svg rect")
            if computed(page, r, "fill") == [GREEN]]
    assert len(bars) == 3
    # only the SVG is shown where it can be; the PNG beside it is not
    assert not in_output(page, FIRST, ".output_png img")


def test_text_keeps_its_spaces(page):
    # the title's two spaces are two characters on the page, not one
    titles = [t for t in in_output(page, FIRST, ".output_svg svg text")
              if "kernel" in t.get_attribute("textContent")]
    assert len(titles) == 1
    assert js(page, "return arguments[0].getNumberOfChars()", titles[0]) == len("first  kernel")


def test_each_plot_clips_with_its_own_clip_paths(page):
    # The two plots clip to the same rectangles; a clip path found in the
    # other plot would clip nothing once that plot's output is hidden.
    for cell in (FIRST, SECOND):
        (plot,) = in_output(page, cell, ".output_svg svg")
        found = js(page, "var svg = arguments[0];"
                         "return Array.prototype.map.call(svg.querySelectorAll('[clip-path]'),"
                         "  function (e) {"
                         "    var id = e.getAttribute('clip-path').match(/url\\(#(.*)\\)/)[1];"
                         "    var target = document.getElementById(id);"
                         "    return !!target && target.ownerSVGElement === svg; })", plot)
        assert found and all(found), cell


def test_a_4_by_3_inch_plot_is_4_by_3_inches(page):
    (plot,) = in_output(page, FIRST, ".output_svg svg")
    size = js(page, "var r = arguments[0].getBoundingClientRect(); return [r.width, r.height]",
              plot)
    assert [round(x) for x in size] == [288, 216], size
    # and so is the document as an image file, as nbconvert writes it
    (shown,) = [o for o in outputs(page, FIRST) if o["output_type"] == "display_data"]
    svg = shown["data"]["image/svg+xml"]
    js(page, "window.image_size = null; var image = new Image();"
             "image.onload = function () {"
             "  window.image_size = [image.naturalWidth, image.naturalHeight]; };"
             "image.onerror = function () { window.image_size = 'broken'; };"
             "image.src = 'data:image/svg+xml;base64,' + btoa(arguments[0]);", svg)
    assert until(page, lambda d: js(d, "return window.image_size")) == [288, 216]


def test_a_notebook_that_is_not_trusted_still_shows_its_plots(page, server):  # noqa: F811
    (shown,) = [o for o in outputs(page, FIRST) if o["output_type"] == "display_data"]
    assert sorted(shown["data"]) == ["image/png", "image/svg+xml", "text/plain"]
    saved = {"output_type": "display_data", "data": shown["data"],
             "metadata": shown["metadata"]}
    put_notebook(server, "elsewhere.ipynb", notebook_json([(CELLS[FIRST], [saved])]))
    open_notebook(page, server, "elsewhere.ipynb")
    assert js(page, "return Jupyter.notebook.trusted") is False
    images = until(page, lambda d: js(d, "return Jupyter.notebook.get_cell(0).output_area"
                                         "  .element.find('.output_png img').get()"
                                         "  .filter(function (i) { return i.complete &&"
                                         "    i.naturalWidth > 0; })") or None,
                   message="the untrusted notebook shows no image")
    assert not in_output(page, 0, ".output_svg svg")
    size = js(page, "var r = arguments[0].getBoundingClientRect(); return [r.width, r.height]",
              images[0])
    assert [round(x) for x in size] == [288, 216], size
