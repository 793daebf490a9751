"""Outputs wherever a notebook goes, as a person sees them: run live in
Notebook, saved and opened again without trust, exported by Debian's
nbconvert to HTML (its classic and lab templates) and to Markdown. A plot
counts as shown only when the screen has its blue points (pixels measured
from a screenshot), a widget when its table has rows, a display with an id
when its last content is there."""
import json
import os
import subprocess
import urllib.request

import pytest

from test_notebook_browser import (TIMEOUT, browser, done, js, notebook_json,  # noqa: F401
                                   open_with_kernel, put_notebook, server, until)
from selenium.webdriver.common.by import By

CELLS = [
    'plot(1:10, pch = 19, cex = 4, col = "blue")',
    "library(ggplot2); ggplot(data.frame(x = 1:10, y = 1:10), aes(x, y)) +"
    ' geom_point(colour = "blue", size = 8)',
    "DT::datatable(head(iris))",
    'id <- display("first", id = TRUE); update_display(data.frame(shown = "updated"), id)',
]
BASE, GGPLOT, WIDGET, WITH_ID = range(len(CELLS))
PLOTS = [BASE, GGPLOT]

# Blue points count as shown when at least this many pixels of the element's
# screenshot are blue: a 7 inch plot of large points has thousands, an empty
# box or a broken image none.
BLUE_PIXELS = 500

COUNT_BLUE = """
var done = arguments[arguments.length - 1];
var image = new Image();
image.onload = function () {
  var canvas = document.createElement('canvas');
  canvas.width = image.width; canvas.height = image.height;
  var context = canvas.getContext('2d');
  context.drawImage(image, 0, 0);
  var data = context.getImageData(0, 0, image.width, image.height).data, blue = 0;
  for (var i = 0; i < data.length; i += 4) {
    if (data[i] < 80 && data[i + 1] < 80 && data[i + 2] > 180) blue++;
  }
  done(blue);
};
image.onerror = function () { done(-1); };
image.src = 'data:image/png;base64,' + arguments[0];
"""


def blue_pixels(driver, element):
    """Blue pixels on the screen where `element` is."""
    driver.execute_script("arguments[0].scrollIntoView()", element)
    shot = element.screenshot_as_base64
    return driver.execute_async_script(COUNT_BLUE, shot)


def shown_blue(driver, element):
    """Waits until the element shows the blue points (images load on their
    own time); returns the count last seen."""
    seen = []

    def enough(d):
        seen.append(blue_pixels(d, element))
        return seen[-1] >= BLUE_PIXELS
    try:
        until(driver, enough, message="no blue points")
    except Exception:
        pass
    return seen[-1]


def widget_rows(driver, frame):
    """The visible rows of the DT table inside `frame`."""
    driver.switch_to.frame(frame)
    try:
        return len(until(driver, lambda d: [r for r in d.find_elements(By.CSS_SELECTOR,
                                                                      "table tbody tr")
                                            if r.is_displayed()] or None,
                         message="the table has no rows"))
    finally:
        driver.switch_to.default_content()


def notebook_outputs(driver, cell):
    return js(driver, "return Jupyter.notebook.get_cell(arguments[0]).output_area.element[0]", cell)


@pytest.fixture(scope="module")
def live(browser, server):  # noqa: F811
    """exports.ipynb run in Notebook and saved; its saved content."""
    put_notebook(server, "exports.ipynb", notebook_json(CELLS))
    open_with_kernel(browser, server, "exports.ipynb")
    cells = list(range(len(CELLS)))
    js(browser, "Jupyter.notebook.execute_cells(arguments[0])", cells)
    until(browser, lambda d: done(d, cells), message="the cells did not finish")
    js(browser, "window.saved = false; Jupyter.notebook.events.one('notebook_saved.Notebook',"
                " function () { window.saved = true; }); Jupyter.notebook.save_notebook();")
    until(browser, lambda d: js(d, "return window.saved"), message="the notebook was not saved")
    url, token = server
    request = urllib.request.Request("%s/api/contents/exports.ipynb" % url,
                                     headers={"Authorization": "token %s" % token})
    with urllib.request.urlopen(request, timeout=TIMEOUT) as response:
        saved = json.load(response)["content"]
    return browser, saved


def test_live_notebook_shows_every_output(live):
    driver, _ = live
    for cell in PLOTS:
        assert shown_blue(driver, notebook_outputs(driver, cell)) >= BLUE_PIXELS, cell
    frames = notebook_outputs(driver, WIDGET).find_elements(By.TAG_NAME, "iframe")
    assert len(frames) == 1 and widget_rows(driver, frames[0]) == 6
    text = notebook_outputs(driver, WITH_ID).text
    assert "updated" in text and "first" not in text


def test_a_saved_notebook_opened_without_trust_still_shows_its_plots(live, server):  # noqa: F811
    driver, saved = live
    # as a copy from elsewhere: without the marks of trust Notebook saved in
    # it, and with content the server has not signed
    cells = [dict(c, metadata={k: v for k, v in c["metadata"].items() if k != "trusted"})
             for c in saved["cells"]]
    saved = dict(saved, cells=cells, metadata=dict(saved["metadata"], copied=True))
    put_notebook(server, "untrusted.ipynb", saved)
    open_with_kernel(driver, server, "untrusted.ipynb")
    assert js(driver, "return Jupyter.notebook.trusted") is False
    for cell in PLOTS:
        assert shown_blue(driver, notebook_outputs(driver, cell)) >= BLUE_PIXELS, cell
    assert "updated" in notebook_outputs(driver, WITH_ID).text


@pytest.fixture(scope="module")
def saved_file(live, tmp_path_factory):
    _, saved = live
    path = tmp_path_factory.mktemp("export") / "exports.ipynb"
    path.write_text(json.dumps(saved))
    return path


def nbconvert(path, *args):
    command = ["/usr/bin/python3", "-m", "nbconvert", *args, str(path)]
    subprocess.run(command, check=True, capture_output=True, timeout=TIMEOUT,
                   env=dict(os.environ, PYDEVD_DISABLE_FILE_VALIDATION="1"))


@pytest.mark.parametrize("template, cell_selector", [
    ("classic", "div.cell"),
    ("lab", "div.jp-Cell"),
])
def test_an_html_export_shows_every_output(live, saved_file, template, cell_selector):
    driver, _ = live
    out = saved_file.parent / ("exports-%s" % template)
    nbconvert(saved_file, "--to", "html", "--template", template, "--output", out.name)
    js(driver, "window.onbeforeunload = null;")
    driver.get("file://%s.html" % out)
    cells = until(driver, lambda d: d.find_elements(By.CSS_SELECTOR, cell_selector) or None,
                  message="the export has no cells")
    assert len(cells) == len(CELLS)
    for cell in PLOTS:
        assert shown_blue(driver, cells[cell]) >= BLUE_PIXELS, (template, cell)
    frames = cells[WIDGET].find_elements(By.TAG_NAME, "iframe")
    assert len(frames) == 1 and widget_rows(driver, frames[0]) == 6, template
    assert "updated" in cells[WITH_ID].text


def test_a_markdown_export_holds_each_plot_as_an_image(saved_file):
    nbconvert(saved_file, "--to", "markdown", "--output", "exports-md")
    text = (saved_file.parent / "exports-md.md").read_text()
    assert text.count('<img src="data:image/svg+xml;base64,') == len(PLOTS), text[:2000]
