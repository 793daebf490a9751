"""Colours and live progress as a person sees them in Notebook: a cli message
in colour, and a cli progress bar that updates in place and ends as one
line."""
import json
import urllib.request

import pytest

from test_notebook_browser import browser, done, js, output_text, server, until  # noqa: F401

CELLS = [
    'cli::cli_alert_success("all {.strong done}")',
    "options(cli.progress_show_after = 0, cli.progress_clear = FALSE); "
    'f <- function() { cli::cli_progress_bar("Working", total = 20); '
    "for (i in 1:20) { Sys.sleep(0.05); cli::cli_progress_update() } }; f()",
]
COLOURED, PROGRESS = range(len(CELLS))


@pytest.fixture(scope="module")
def notebook(browser, server):  # noqa: F811
    url, token = server
    cells = [{"cell_type": "code", "execution_count": None, "metadata": {}, "outputs": [],
              "source": source} for source in CELLS]
    body = json.dumps({"type": "notebook", "content": {
        "cells": cells, "nbformat": 4, "nbformat_minor": 5,
        "metadata": {"kernelspec": {"name": "corvane", "display_name": "R (Corvane)",
                                    "language": "R"},
                     "language_info": {"name": "R"}}}}).encode()
    request = urllib.request.Request("%s/api/contents/output.ipynb?token=%s" % (url, token),
                                     data=body, method="PUT",
                                     headers={"Content-Type": "application/json"})
    urllib.request.urlopen(request, timeout=30).close()
    browser.get("%s/notebooks/output.ipynb?token=%s" % (url, token))
    until(browser, lambda d: js(d, "return !!(window.Jupyter && Jupyter.notebook &&"
                                   " Jupyter.notebook.kernel && Jupyter.notebook.kernel.info_reply &&"
                                   " Jupyter.notebook.kernel.info_reply.implementation)"),
          message="the kernel did not start in the notebook")
    js(browser, "Jupyter.notebook.execute_cells(arguments[0])", [COLOURED, PROGRESS])
    until(browser, lambda d: done(d, [COLOURED, PROGRESS]), message="the cells did not finish")
    return browser


def test_a_cli_message_is_shown_in_colour(notebook):
    assert "all done" in output_text(notebook, COLOURED)
    coloured = js(notebook, "return Jupyter.notebook.get_cell(arguments[0]).output_area.element"
                            "  .find('[class*=ansi], [style*=color]').length", COLOURED)
    assert coloured > 0


def test_a_progress_bar_ends_as_one_line(notebook):
    text = output_text(notebook, PROGRESS)
    shown = [line for line in text.splitlines() if line.strip()]
    assert len(shown) == 1 and "Working" in shown[0], text
