"""The kernel as a person meets it: a notebook opened in a real browser
(headless Chromium driven by Selenium) on Debian's notebook server, its cells
run there and what the page shows checked: a plot at its size, a DT widget,
output arriving while a cell still runs, an error, and the Alt+- key of the
kernel spec's kernel.js.

The browser and its driver come from CHROMIUM and CHROMEDRIVER, else from
PATH; the tests are skipped only when no browser can be had."""
import json
import os
import secrets
import shutil
import socket
import subprocess
import time
import urllib.request

import pytest

webdriver = pytest.importorskip("selenium.webdriver", reason="selenium is not installed")
from selenium.common.exceptions import WebDriverException  # noqa: E402
from selenium.webdriver.chrome.options import Options  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

TIMEOUT = 60

CELLS = [
    "plot(1:10)",
    # Notebook sizes an SVG by the document's own width and height and reads
    # the display's size metadata only for bitmaps: the 4 x 3 plot is a PNG
    "options(repr.plot.width = 4, repr.plot.height = 3, jupyter.plot_mimetypes = 'image/png'); "
    "plot(1:10)",
    "DT::datatable(head(iris))",
    'stop("this cell fails on purpose")',
    # goes on once the test has seen its first line (see LIVE_GATE)
    'cat("first\\n"); while (!file.exists(Sys.getenv("CORVANE_TEST_GATE"))) Sys.sleep(0.02); '
    'cat("second\\n")',
    "?mean",
    "",
    # fails once the cell queued after it waits in the kernel's queue
    'while (!"shell" %in% CorvaneKernel:::wait_for_input(100L)) NULL; stop("stops the queue")',
    '"never runs"',
    'cat("before\\n"); readline("answer? ")',
    'menu(c("alpha", "beta"))',
]
(DEFAULT_PLOT, SMALL_PLOT, TABLE, ERROR, LIVE, HELP, TYPING, FAILS_FIRST, QUEUED,
 READLINE, MENU) = range(len(CELLS))


def program(setting, *names):
    """A program named by an environment setting, else found on PATH."""
    path = os.environ.get(setting)
    if path:
        return path if os.access(path, os.X_OK) else None
    search = os.environ.get("PATH", "") + os.pathsep + "/usr/bin"
    for name in names:
        found = shutil.which(name, path=search)
        if found:
            return found
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def notebook_json(cells):
    """A notebook of code cells, each given by its source or as a (source,
    outputs) pair, for the kernel spec "corvane"."""
    cells = [cell if isinstance(cell, tuple) else (cell, []) for cell in cells]
    return {
        "cells": [{"cell_type": "code", "execution_count": None, "metadata": {},
                   "outputs": outputs, "source": source} for source, outputs in cells],
        "nbformat": 4, "nbformat_minor": 5,
        "metadata": {"kernelspec": {"name": "corvane", "display_name": "R (Corvane)",
                                    "language": "R"},
                     "language_info": {"name": "R"}}}


def put_notebook(server, name, content):
    """Saves a notebook through the server's contents API: the server signs no
    notebook whose outputs it has not seen run, so it opens untrusted."""
    url, token = server
    body = json.dumps({"type": "notebook", "format": "json", "content": content}).encode()
    request = urllib.request.Request("%s/api/contents/%s" % (url, name), data=body,
                                     method="PUT",
                                     headers={"Authorization": "token %s" % token,
                                              "Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=TIMEOUT):
        pass


def kernel_started(driver):
    """The page's notebook has a kernel that has answered kernel_info."""
    return js(driver, "return !!(window.Jupyter && Jupyter.notebook &&"
                      " Jupyter.notebook.kernel && Jupyter.notebook.kernel.info_reply &&"
                      " Jupyter.notebook.kernel.info_reply.implementation)")


def open_with_kernel(driver, server, name):
    """Opens notebook `name` and waits until its kernel has started."""
    url, token = server
    driver.get("%s/notebooks/%s?token=%s" % (url, name, token))
    until(driver, kernel_started, message="the kernel did not start in the notebook")


def live_gate(tmp_path_factory, port):
    """The file the LIVE cell of the server on `port` waits for."""
    return str(tmp_path_factory.getbasetemp() / ("live-gate-%d" % port))


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    """Debian's notebook server on a free port with a token, over a temporary
    notebook directory, finding the kernel spec "corvane" that the package
    installs (with its kernel.js) in a data directory of its own."""
    root = tmp_path_factory.mktemp("notebook")
    data, notebooks = root / "data", root / "notebooks"
    notebooks.mkdir()
    port, token = free_port(), secrets.token_hex(16)
    # the kernels the server starts inherit the path of the gate LIVE waits for
    env = dict(os.environ, JUPYTER_DATA_DIR=str(data), JUPYTER_PATH=str(data),
               JUPYTER_CONFIG_DIR=str(root / "config"), JUPYTER_RUNTIME_DIR=str(root / "runtime"),
               CORVANE_TEST_GATE=live_gate(tmp_path_factory, port))
    subprocess.run(["Rscript", "-e", "CorvaneKernel::installspec(user = TRUE)"],
                   env=env, check=True, capture_output=True)
    (notebooks / "rich.ipynb").write_text(json.dumps(notebook_json(CELLS)))

    command = program("JUPYTER_NOTEBOOK", "jupyter-notebook")
    assert command, "Debian's jupyter-notebook is not installed (make deps)"
    args = [command, "--no-browser", "--ip=127.0.0.1", "--port=%d" % port,
            "--port-retries=0", "--notebook-dir=%s" % notebooks,
            "--NotebookApp.token=%s" % token]
    if os.geteuid() == 0:
        args.append("--allow-root")
    log = open(root / "server.log", "w")
    proc = subprocess.Popen(args, env=env, stdout=log, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)
    url = "http://127.0.0.1:%d" % port
    try:
        deadline = time.monotonic() + TIMEOUT
        while True:
            assert proc.poll() is None, (root / "server.log").read_text()
            try:
                with urllib.request.urlopen("%s/api/status?token=%s" % (url, token), timeout=5):
                    break
            except OSError:
                assert time.monotonic() < deadline, "the notebook server did not come up"
                try:
                    proc.wait(timeout=0.1)
                except subprocess.TimeoutExpired:
                    pass
        yield url, token
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        log.close()


def start_browser(profile):
    """Headless Chromium under Selenium, its profile in `profile`; the test
    is skipped when no browser can be had."""
    chromium = program("CHROMIUM", "chromium", "chromium-browser", "google-chrome")
    driver_path = program("CHROMEDRIVER", "chromedriver")
    if not chromium or not driver_path:
        pytest.skip("no browser: set CHROMIUM and CHROMEDRIVER or install chromium and "
                    "chromium-driver")
    options = Options()
    options.binary_location = chromium
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--window-size=1280,1024", "--user-data-dir=%s" % profile):
        options.add_argument(flag)
    if os.geteuid() == 0:
        # Chromium's sandbox refuses to run as root
        options.add_argument("--no-sandbox")
    try:
        return webdriver.Chrome(service=Service(executable_path=driver_path), options=options)
    except WebDriverException as e:
        pytest.skip("no browser: %s could not start %s: %s" % (driver_path, chromium, e.msg))


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    driver = start_browser(tmp_path_factory.mktemp("profile"))
    try:
        yield driver
    finally:
        driver.quit()


def until(driver, condition, timeout=TIMEOUT, message=""):
    return WebDriverWait(driver, timeout, poll_frequency=0.05).until(
        lambda d: condition(d), message)


def js(driver, script, *args):
    return driver.execute_script(script, *args)


def done(driver, cells):
    return js(driver, "return arguments[0].every(function (i) {"
                      "  var c = Jupyter.notebook.get_cell(i);"
                      "  return typeof c.input_prompt_number === 'number' &&"
                      "         !c.element.hasClass('running'); })", cells)


@pytest.fixture(scope="module")
def notebook(browser, server):
    """rich.ipynb open on a started kernel, its first cells run."""
    open_with_kernel(browser, server, "rich.ipynb")
    # the failing cell last: an error aborts the cells queued after it
    cells = [DEFAULT_PLOT, SMALL_PLOT, TABLE, ERROR]
    js(browser, "Jupyter.notebook.execute_cells(arguments[0])", cells)
    until(browser, lambda d: done(d, cells), message="the cells did not finish")
    return browser


def outputs(driver, cell):
    return js(driver, "return Jupyter.notebook.get_cell(arguments[0]).output_area.outputs", cell)


def output_text(driver, cell):
    return js(driver, "return Jupyter.notebook.get_cell(arguments[0]).output_area.element.text()", cell)


def plot_size(driver, cell):
    return js(driver, "var e = Jupyter.notebook.get_cell(arguments[0]).output_area.element"
                      "  .find('.output_svg svg, .output_png img, .output_jpeg img')[0];"
                      "if (!e) return null;"
                      "var r = e.getBoundingClientRect(); return [r.width, r.height];", cell)


def test_a_plot_is_drawn_at_the_size_asked_for(notebook):
    small = plot_size(notebook, SMALL_PLOT)
    assert small, "the plot cell shows no image"
    (shown,) = [o for o in outputs(notebook, SMALL_PLOT) if o["output_type"] == "display_data"]
    assert shown["metadata"]["image/png"] == {"width": 288, "height": 216}
    w, h = small
    assert abs(w - 288) <= 1 and abs(h - 216) <= 1, small
    # the SVG plot says its size too, for front ends that read it
    (default,) = [o for o in outputs(notebook, DEFAULT_PLOT) if o["output_type"] == "display_data"]
    assert default["metadata"]["image/svg+xml"] == {"width": 504, "height": 504}


def test_a_dt_widget_renders_its_table(notebook):
    frames = js(notebook, "return Jupyter.notebook.get_cell(arguments[0]).output_area.element"
                          "  .find('iframe').get()", TABLE)
    assert len(frames) == 1, "the widget is not shown in an iframe of its own"
    frame = frames[0]
    notebook.switch_to.frame(frame)
    try:
        rows = until(notebook, lambda d: [r for r in d.find_elements(By.CSS_SELECTOR, "table tbody tr")
                                          if r.is_displayed()] or None,
                     message="the table has no rows")
        assert len(rows) == 6
        assert "setosa" in rows[0].text
        bottom = js(notebook, "return arguments[0].getBoundingClientRect().bottom", rows[-1])
    finally:
        notebook.switch_to.default_content()
    # the iframe is tall enough to show the rows
    assert frame.size["height"] >= bottom, (frame.size, bottom)


def test_an_error_shows_as_an_error_output(notebook):
    errors = js(notebook, "return Jupyter.notebook.get_cell(arguments[0]).output_area.element"
                          "  .find('.output_error').map(function () { return $(this).text(); }).get()",
                ERROR)
    assert len(errors) == 1 and "this cell fails on purpose" in errors[0]


def test_output_appears_while_the_cell_runs(notebook, server, tmp_path_factory):
    js(notebook, "Jupyter.notebook.execute_cells([arguments[0]])", LIVE)
    until(notebook, lambda d: "first" in output_text(d, LIVE), message="no output while the cell runs")
    # the cell waits for the gate: it is still running
    assert "second" not in output_text(notebook, LIVE)
    assert js(notebook, "return Jupyter.notebook.get_cell(arguments[0]).element.hasClass('running')", LIVE)
    url, _ = server
    open(live_gate(tmp_path_factory, int(url.rsplit(":", 1)[1])), "w").close()
    until(notebook, lambda d: done(d, [LIVE]))
    assert output_text(notebook, LIVE).split() == ["first", "second"]


def test_help_opens_in_the_pager(notebook):
    js(notebook, "Jupyter.notebook.execute_cells([arguments[0]])", HELP)
    until(notebook, lambda d: done(d, [HELP]))
    pager = until(notebook, lambda d: [e for e in d.find_elements(By.ID, "pager") if e.is_displayed()],
                  timeout=10, message="the pager did not open")[0]
    heading = pager.find_element(By.TAG_NAME, "h2")
    assert heading.text == "Arithmetic Mean" and heading.is_displayed()
    assert output_text(notebook, HELP).strip() == ""
    js(notebook, "Jupyter.pager.collapse()")


def test_alt_minus_types_the_assignment_arrow(notebook):
    js(notebook, "Jupyter.notebook.select(arguments[0]); Jupyter.notebook.edit_mode();", TYPING)
    (ActionChains(notebook).send_keys("x").key_down(Keys.ALT).send_keys("-").key_up(Keys.ALT)
     .send_keys("1").perform())
    assert js(notebook, "return Jupyter.notebook.get_cell(arguments[0]).get_text()", TYPING) == "x <- 1"


def test_a_cell_aborted_after_an_error_shows_no_count(notebook):
    js(notebook, "Jupyter.notebook.execute_cells(arguments[0])", [FAILS_FIRST, QUEUED])
    until(notebook, lambda d: done(d, [FAILS_FIRST]) and not js(
        d, "return Jupyter.notebook.get_cell(arguments[0]).element.hasClass('running')", QUEUED),
        message="the queued cell was not answered")
    prompt = js(notebook, "return Jupyter.notebook.get_cell(arguments[0]).element"
                          "  .find('.input_prompt').text()", QUEUED)
    assert prompt.replace("\xa0", " ").strip() == "In [ ]:", prompt
    assert output_text(notebook, QUEUED).strip() == ""


def input_box_order(driver, cell, text):
    """Once the cell shows both its input box and the output holding `text`:
    "below" when the box stands below that output, else "above"; None before.
    The page appends each output in the order it handles its message, so the
    order on the page is the order the messages arrived in."""
    return js(driver, "var area = Jupyter.notebook.get_cell(arguments[0]).output_area.element;"
                      "var wanted = arguments[1];"
                      "var box = area.find('input.raw_input')[0];"
                      "var text = area.find('.output_stream').filter(function () {"
                      "  return $(this).text().indexOf(wanted) >= 0; })[0];"
                      "if (!box || !text) return null;"
                      "return text.compareDocumentPosition(box) & Node.DOCUMENT_POSITION_FOLLOWING"
                      "  ? 'below' : 'above';", cell, text)


@pytest.mark.parametrize("cell, before, answer", [
    (READLINE, "before", "42"),
    # menu() lists its choices, then asks for a selection
    (MENU, "2: beta", "2"),
])
def test_the_input_box_stands_below_the_text_printed_before_it(notebook, cell, before, answer):
    order = []
    for _ in range(10):
        js(notebook, "Jupyter.notebook.execute_cells([arguments[0]])", cell)
        order.append(until(notebook, lambda d: input_box_order(d, cell, before),
                           message="the cell shows no input box and text"))
        box = js(notebook, "return Jupyter.notebook.get_cell(arguments[0]).output_area.element"
                           "  .find('input.raw_input')[0]", cell)
        box.send_keys(answer + Keys.ENTER)
        until(notebook, lambda d: done(d, [cell]), message="the answered cell did not finish")
    assert order == ["below"] * 10
