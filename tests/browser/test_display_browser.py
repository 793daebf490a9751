"""A display updated in place from a loop, as a notebook in a real browser
shows it: one output whose content changes, never a growing list."""
import pytest

from test_notebook_browser import (browser, js, notebook_json, open_with_kernel,  # noqa: F401
                                   put_notebook, server, until)

PROGRESS = (
    'id <- display("step 0 of 6", id = TRUE)\n'
    "for (i in 1:6) {\n"
    "  Sys.sleep(0.5)\n"
    '  update_display(sprintf("step %d of 6", i), id)\n'
    "}\n"
    'cat("finished\\n")'
)


@pytest.fixture(scope="module")
def progress_notebook(browser, server):  # noqa: F811
    put_notebook(server, "progress.ipynb", notebook_json([PROGRESS]))
    open_with_kernel(browser, server, "progress.ipynb")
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
