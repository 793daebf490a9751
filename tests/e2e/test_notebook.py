"""The README's sample notebook, executed by nbclient through the installed
"corvane" kernel: every output lands in its own cell, in order."""
import os

import nbformat
from nbclient import NotebookClient

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SAMPLE = os.path.join(ROOT, "examples", "sample.ipynb")


def outputs_by_cell():
    nb = nbformat.read(SAMPLE, as_version=4)
    NotebookClient(nb, kernel_name="corvane", timeout=300, allow_errors=True).execute()
    nbformat.validate(nb)
    return [c for c in nb.cells if c.cell_type == "code"]


def kinds(cell):
    """Output types in order; a run of chunks of one stream counts once, since
    how output is cut into stream messages is up to the transport."""
    seen = []
    for o in cell.outputs:
        kind = o.name if o.output_type == "stream" else o.output_type
        if not (kind in ("stdout", "stderr") and seen and seen[-1] == kind):
            seen.append(kind)
    return seen


def stdout(cell):
    return "".join(o.text for o in cell.outputs if o.output_type == "stream" and o.name == "stdout")


def stderr(cell):
    return "".join(o.text for o in cell.outputs if o.output_type == "stream" and o.name == "stderr")


def test_sample_notebook_outputs_land_in_their_cells():
    text, frame, two_plots, ggplot, warning, error, unicode, big = outputs_by_cell()

    assert stdout(text).startswith("Hello from R version")
    assert kinds(text) == ["stdout"]

    assert kinds(frame) == ["execute_result"]
    data = frame.outputs[0].data
    assert "Mazda RX4" in data["text/plain"]
    assert data["text/html"].startswith("<table")
    assert "text/markdown" in data and "text/latex" in data

    assert kinds(two_plots) == ["display_data", "display_data"]
    first, second = (o.data["image/svg+xml"] for o in two_plots.outputs)
    assert "Weight and mileage" in first and "Horsepower" in second

    assert kinds(ggplot) == ["display_data"]
    assert "wt" in ggplot.outputs[0].data["image/svg+xml"]

    # as the console shows it: the value, then the warning it raised
    assert kinds(warning) == ["execute_result", "stderr"]
    assert "NAs introduced by coercion" in stderr(warning)
    assert warning.outputs[0].data["text/plain"] == "[1]  1 NA"

    # a failed cell records an error output, which graders and checkers read
    errors = [o for o in error.outputs if o.output_type == "error"]
    assert len(errors) == 1 and "this cell fails on purpose" in errors[0].evalue
    assert "this cell fails on purpose" not in stderr(error)
    assert error.execution_count is not None

    assert stdout(unicode) == "Gr\u00fc\u00dfe, \u4e16\u754c, \u2211 \u03c0 \u2248 3.14\n"
    assert unicode.outputs[-1].data["text/plain"] == '[1] "na\u00efve caf\u00e9"'

    printed = stdout(big)
    assert len(printed) == 10_000_001 and printed == "0123456789" * 1_000_000 + "\n"
    assert kinds(big)[-1] == "execute_result"
    assert big.outputs[-1].data["text/plain"] == "[1] 10000000"

    counts = [c.execution_count for c in (text, frame, two_plots, ggplot, warning, error, unicode, big)]
    assert counts == list(range(1, 9))
