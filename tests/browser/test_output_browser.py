"""Colours and live progress as a person sees them in Notebook: a cli message
in colour, and a cli progress bar that updates in place and ends as one
line."""
import pytest

from test_notebook_browser import (browser, done, js, notebook_json, open_with_kernel,  # noqa: F401
                                   output_text, put_notebook, server, until)

CELLS = [
    'cli::cli_alert_success("all {.strong done}")',
    "options(cli.progress_show_after = 0); "
    'f <- function() { cli::cli_progress_bar("Working", total = 20); '
    "for (i in 1:20) { Sys.sleep(0.05); cli::cli_progress_update() } }; f()",
]
COLOURED, PROGRESS = range(len(CELLS))


@pytest.fixture(scope="module")
def notebook(browser, server):  # noqa: F811
    put_notebook(server, "output.ipynb", notebook_json(CELLS))
    open_with_kernel(browser, server, "output.ipynb")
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
