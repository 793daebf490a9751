"""A display updated in place from a loop, as a notebook in a real browser
shows it: one output whose content changes, never a growing list."""
import json
import urllib.request

import pytest

from test_notebook_browser import TIMEOUT, browser, js, server, until  # noqa: F401

PROGRESS = (
    'id <- display("step 0 of 6", id = TRUE)\n'
    "for (i in 1:6) {\n"
    "  Sys.sleep(0.5)\n"
    '  update_display(sprintf("step %d of 6", i), id)\n'
    "}\n"
    'cat("finished\\n")'
)


def put_notebook(url, token, name, sources):
    cells = [{"cell_type": "code", "execution_count": None, "metadata": {}, "outputs": [],
              "source": source} for source in sources]
    body = json.dumps({"type": "notebook", "format": "json", "content": {
        "cells": cells, "nbformat": 4, "nbformat_minor": 5,
        "metadata": {"kernelspec": {"name": "corvane", "display_name": "R (Corvane)",
                                    "language": "R"},
                     "language_info": {"name": "R"}}}}).encode()
    request = urllib.request.Request("%s/api/contents/%s?token=%s" % (url, name, token),
                                     data=body, method="PUT",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=TIMEOUT):
        pass


@pytest.fixture(scope="module")
def progress_notebook(browser, server):  # noqa: F811
    url, token = server
    put_notebook(url, token, "progress.ipynb", [PROGRESS])
    browser.get("%s/notebooks/progress.ipynb?token=%s" % (url, token))
    until(browser, lambda d: js(d, "return !!(window.Jupyter && Jupyter.notebook &&"
                                   " Jupyter.notebook.kernel && Jupyter.notebook.kernel.info_reply &&"
                                   " Jupyter.notebook.kernel.info_reply.implementation)"),
          message="the kernel did not start in the notebook")
    return browser


def shown(driver):
    """The cell's outputs as the page has them: type and visible text."""
    return js(driver, "var area = Jupyter.notebook.get_cell(0).output_area;"
                      "return area.outputs.map(function (o, i) {"
                      "  return [o.output_type, $(area.element.find('.output_subarea')[i]).text()]; })")


def test_a_progress_display_updates_in_place(progress_notebook):
    nb = progress_notebook
    js(nb, "Jupyter.notebook.execute_cells([0])")
    # seen while the loop still runs: a later step in the place of the first
    until(nb, lambda d: any("step 3 of 6" in text for _, text in shown(d)) or
          "finished" in "".join(text for _, text in shown(d)),
          message="the display never reached its third step")
    displays = [o for o in shown(nb) if o[0] == "display_data"]
    assert len(displays) == 1, shown(nb)
    until(nb, lambda d: "finished" in "".join(text for _, text in shown(d)),
          message="the cell did not finish")
    outputs = shown(nb)
    assert [kind for kind, _ in outputs] == ["display_data", "stream"], outputs
    assert "step 6 of 6" in outputs[0][1] and "step 0" not in outputs[0][1], outputs
