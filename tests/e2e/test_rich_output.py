"""Rich output through the installed "corvane" kernel and Jupyter's own client:
whole-page HTML, help in the pager, the session state code
written for Jupyter's R kernels relies on, completion and the kernel spec."""
import html as htmllib
import json
import os
import re
import queue
import subprocess
import time

import pytest

from conftest import TIMEOUT, of_type, reply_to, started_kernel
from conftest import run as run_cell


@pytest.fixture(scope="module")
def session(tmp_path_factory):
    """One kernel for the module, its standard output kept in a file: what R
    writes there reaches no front end."""
    out = tmp_path_factory.mktemp("kernel") / "stdout.txt"
    with open(out, "w") as stdout, started_kernel(stdout=stdout) as (km, kc):
        yield kc, out


def run(kc, code):
    """A cell that must succeed: its reply's content and its outputs."""
    return run_cell(kc, code, check=True)


def result(kc, code):
    _, msgs = run(kc, code)
    (content,) = of_type(msgs, "execute_result")
    return content


def test_a_fresh_session_is_set_up_as_under_jupyters_r_kernels(session):
    kc, _ = session
    assert result(kc, 'getOption("warn")')["data"]["text/plain"] == "[1] 0"
    assert result(kc, 'getOption("jupyter.in_kernel")')["data"]["text/plain"] == "[1] TRUE"


def test_last_value_is_the_users_value(session):
    kc, _ = session
    run(kc, "x <- 6 * 7")
    assert result(kc, ".Last.value")["data"]["text/plain"] == "[1] 42"
    assert result(kc, 'sqrt(16); paste(.Last.value, "!")')["data"]["text/plain"] == '[1] "4 !"'


def framed_page(html):
    """The page an <iframe srcdoc> holds, or None for other HTML."""
    match = re.fullmatch(r'<iframe srcdoc="([^"]*)" style="[^"]*" onload="[^"]*"></iframe>', html,
                         re.S)
    return match and htmllib.unescape(match.group(1))


def test_whole_page_html_goes_in_a_frame_of_its_own_and_fragments_do_not(session):
    kc, _ = session
    widget = result(kc, "DT::datatable(head(iris))")
    # a frame that holds the page renders in exports and live alike: no
    # front end's own isolation is asked for
    assert widget["metadata"] == {}
    page = framed_page(widget["data"]["text/html"])
    assert page and "<html" in page and "setosa" in page
    assert widget["data"]["text/plain"].startswith("HTML widgets cannot be represented in plain text")

    assert result(kc, "head(iris)")["metadata"] == {}

    _, msgs = run(kc, 'IRdisplay::display_html("<html><body><p>a &amp; \\"b\\"</p></body></html>"); '
                      'IRdisplay::publish_mimebundle(list("text/html" = "<!DOCTYPE html><html></html>")); '
                      'IRdisplay::display_html("<b>fragment</b>"); '
                      'IRdisplay::publish_mimebundle(list("text/html" = "<html></html>"),'
                      ' list("text/html" = list(isolated = FALSE))); '
                      'options(corvane.html.frame = FALSE); IRdisplay::display_html("<html></html>"); '
                      'options(corvane.html.frame = NULL)')
    shown = of_type(msgs, "display_data")
    assert [framed_page(d["data"]["text/html"]) for d in shown] == [
        '<html><body><p>a &amp; "b"</p></body></html>', "<!DOCTYPE html><html></html>",
        None, None, None]
    assert [d["metadata"] for d in shown] == [{}, {}, {}, {"text/html": {"isolated": False}},
                                              {"text/html": {"isolated": True}}]


def test_rich_display_off_sends_text_only(session):
    kc, _ = session
    try:
        frame = result(kc, "options(jupyter.rich_display = FALSE); head(mtcars, 2)")
        assert list(frame["data"]) == ["text/plain"]
        assert "Mazda RX4" in frame["data"]["text/plain"]
    finally:
        run(kc, "options(jupyter.rich_display = TRUE)")
    assert "text/html" in result(kc, "head(mtcars, 2)")["data"]


@pytest.mark.parametrize("code", ["?mean", "help(mean)", "print(help('mean'))"])
def test_help_goes_to_the_pager_payload(session, code):
    kc, stdout = session
    reply, msgs = run(kc, code)
    assert of_type(msgs, "execute_result", "display_data") == []
    (page,) = reply["payload"]
    assert page["source"] == "page" and page["start"] == 0
    assert "Arithmetic Mean" in page["data"]["text/plain"]
    assert "\b" not in page["data"]["text/plain"]
    assert "<h2" in page["data"]["text/html"] and "Arithmetic Mean" in page["data"]["text/html"]
    assert "Arithmetic Mean" not in stdout.read_text()


def test_search_results_and_the_pager_reach_the_front_end(session, tmp_path):
    kc, stdout = session
    reply, _ = run(kc, 'help.search("arithmetic mean", package = "base")')
    (page,) = reply["payload"]
    assert page["source"] == "page" and "base::mean" in page["data"]["text/plain"]
    assert page["data"]["text/html"].startswith("<pre>")

    notes = tmp_path / "notes.txt"
    notes.write_text("first line\nR < S & T\n")
    reply, _ = run(kc, 'file.show(%s, header = "Notes")' % json.dumps(str(notes)))
    (page,) = reply["payload"]
    assert page["data"]["text/plain"] == "Notes\nfirst line\nR < S & T"
    assert "R &lt; S &amp; T" in page["data"]["text/html"]
    assert "first line" not in stdout.read_text()

    # the next cell's reply carries no page of its own
    reply, _ = run(kc, "1")
    assert reply["payload"] == []


@pytest.mark.parametrize("code, match, start", [
    ("odd_named_list$b", "odd_named_list$`b c`", 0),
    ("odd_named_list$`b", "odd_named_list$`b c`", 0),
    ("seq(length.", "length.out = ", 4),
    ("transform(_d", "`_data` = ", 10),
])
def test_completions_insert_code_that_parses(session, code, match, start):
    kc, _ = session
    run(kc, "odd_named_list <- list(`b c` = 1, bd = 2)")
    content = reply_to(kc, kc.complete(code, len(code)))["content"]
    assert match in content["matches"]
    assert (content["cursor_start"], content["cursor_end"]) == (start, len(code))


def test_the_kernel_spec_carries_kernel_js(tmp_path):
    env = dict(os.environ, JUPYTER_DATA_DIR=str(tmp_path))
    subprocess.run(["Rscript", "-e", "CorvaneKernel::installspec(user = TRUE)"],
                   env=env, check=True, capture_output=True)
    spec = tmp_path / "kernels" / "corvane"
    assert {"kernel.js", "kernel.json", "logo-64x64.png"} <= {p.name for p in spec.iterdir()}
    script = (spec / "kernel.js").read_text()
    assert "onload" in script and '"alt--"' in script and '" <- "' in script


def test_repr_is_loaded_while_the_kernel_is_idle():
    """What a data frame's rich forms need is loaded in the kernel's idle time
    after its first answer; idle time is the condition here, so the client
    leaves the kernel alone between its questions, up to a deadline."""
    with started_kernel() as (km, kc):
        deadline = time.monotonic() + TIMEOUT
        loaded = False
        while not loaded and time.monotonic() < deadline:
            try:
                kc.get_iopub_msg(timeout=0.5)
            except queue.Empty:
                pass
            _, msgs = run(kc, 'cat("repr" %in% loadedNamespaces())')
            loaded = "".join(m["text"] for m in of_type(msgs, "stream")) == "TRUE"
        assert loaded
