"""The debugger in a browser: a page built from JupyterLab's own debugger
service and session (npm's @jupyterlab/debugger, without the rest of the
application) on a session of its services client (@jupyterlab/services),
bundled with esbuild, starts the kernel on Debian's notebook server, finds
from the kernel spec that it can be debugged, sets a breakpoint in an R cell
as JupyterLab does, stops there, fills the service's call stack and
variables, and continues. The page is put on a page of the server's own
origin, so its requests are the server's like JupyterLab's; the screenshot
it leaves is the README's."""
import os
import shutil
import subprocess

import pytest

from test_notebook_browser import browser, js, server, until  # noqa: F401

HERE = os.path.dirname(os.path.abspath(__file__))
PAGE = os.path.join(HERE, "dap_page")
BUNDLE = os.path.join(PAGE, "dist", "dap.js")
SHOT = os.environ.get("CORVANE_DAP_SCREENSHOT")

CELL = """\
summarise <- function(values) {
  centre <- mean(values)
  spread <- sd(values)
  list(centre = centre, spread = spread)
}
heights <- c(1.62, 1.75, 1.81, 1.69)
stats <- summarise(heights)
cat("centre", stats$centre, "\\n")
"""
LINE = 3


@pytest.fixture(scope="module")
def bundle():
    """The page's script, built when it is not there (make test-browser
    builds it from the committed lock file)."""
    if not os.path.exists(BUNDLE):
        npm = shutil.which("npm")
        if not npm:
            pytest.skip("npm is needed to build the debugger page")
        if not os.path.isdir(os.path.join(PAGE, "node_modules")):
            subprocess.run([npm, "ci", "--no-audit", "--no-fund"], cwd=PAGE, check=True)
        subprocess.run([npm, "run", "build"], cwd=PAGE, check=True)
    with open(BUNDLE, encoding="utf-8") as f:
        return f.read()


def phase(driver):
    return js(driver, "return window.dapState && window.dapState.phase")


def test_a_breakpoint_in_an_r_cell_stops_shows_variables_and_continues(browser, server, bundle):  # noqa: F811
    url, token = server
    # a page of the server's origin, emptied for the panel
    browser.get("%s/tree?token=%s" % (url, token))
    js(browser, bundle)
    js(browser, "window.dapRun(arguments[0], arguments[1], arguments[2], arguments[3])",
       url + "/", token, CELL, LINE)
    until(browser, lambda d: phase(d) in ("stopped", "failed"), timeout=120,
          message="the cell did not stop")
    state = js(browser, "return window.dapState")
    assert state["phase"] == "stopped", state.get("error")
    assert state["available"] is True and state["started"] is True
    # JupyterLab's name for the cell is the kernel's
    assert state["path"] == state["dumped"]
    assert state["breakpoints"] == [LINE]
    assert state["reason"] == "breakpoint"
    frames = [(f["name"], f["line"], f["source"]["path"]) for f in state["frames"]]
    assert frames == [("summarise", LINE, state["path"]), ("<cell>", 7, state["path"])], frames
    scopes = {s["name"]: {v["name"]: v for v in s["variables"]} for s in state["scopes"]}
    local = scopes["Locals"]
    assert local["centre"]["value"] == "1.7175"
    assert local["values"]["value"].startswith("num [1:4] 1.62 1.75 1.81")
    assert "spread" not in local   # its line has not run
    assert "heights" in scopes["Globals"]
    shown = js(browser, "return document.getElementById('dap').innerText")
    assert "summarise" in shown and "centre" in shown and "1.7175" in shown
    if SHOT:
        browser.save_screenshot(SHOT)
    js(browser, "window.dapContinue()")
    until(browser, lambda d: phase(d) in ("done", "failed"), timeout=120,
          message="the cell did not finish")
    state = js(browser, "return window.dapState")
    assert state["phase"] == "done", state.get("error")
    assert state["status"] == "ok"
    assert "centre 1.7175" in state["output"]
