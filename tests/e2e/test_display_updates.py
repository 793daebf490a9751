"""display(), update_display(), clear_output() and the display functions
R code written for Jupyter calls (IRdisplay's), from R code."""
import base64
import os

import pytest

from conftest import of_type, r_string, run

LOGO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "inst", "kernelspec",
                    "logo-64x64.png")
with open(LOGO, "rb") as logo:
    LOGO_PNG = base64.b64encode(logo.read()).decode()

# (the cell, the (data, metadata) of each display_data it sends)
DISPLAYS = {
    "html and markdown": (
        'IRdisplay::display_html("<b>bold</b>"); IRdisplay::display_markdown("*md*")',
        [({"text/html": "<b>bold</b>"}, {}), ({"text/markdown": "*md*"}, {})]),
    "a bundle with metadata": (
        'IRdisplay::publish_mimebundle(list("text/plain" = "p", "text/html" = "<i>h</i>"), '
        'list("text/html" = list(isolated = TRUE)))',
        [({"text/plain": "p", "text/html": "<i>h</i>"}, {"text/html": {"isolated": True}})]),
    # base64 in one line, as front ends decode it
    "png bytes, and a file at a width": (
        "IRdisplay::display_png(readBin({0}, 'raw', file.size({0}))); "
        "IRdisplay::display_png(file = {0}, width = 40)".format(r_string(LOGO)),
        [({"image/png": LOGO_PNG}, {}), ({"image/png": LOGO_PNG}, {"image/png": {"width": 40}})]),
}


@pytest.mark.parametrize("code, expected", DISPLAYS.values(), ids=DISPLAYS.keys())
def test_display_functions_send_display_data(kernel, code, expected):
    _, kc = kernel
    reply, msgs = run(kc, code)
    assert reply["status"] == "ok", reply
    assert [m["msg_type"] for m in msgs] == ["display_data"] * len(expected)
    assert [(d["data"], d["metadata"]) for d in of_type(msgs, "display_data")] == expected



def test_a_display_updated_three_times_keeps_its_id(kernel):
    _, kc = kernel
    reply, msgs = run(kc, """
    display("waiting", id = "progress-1")
    for (i in 1:3) {
      cat("step", i, "\\n")
      update_display(sprintf("%d of 3", i), id = "progress-1")
    }""")
    assert reply["status"] == "ok", reply
    kinds = [m["msg_type"] for m in msgs]
    # one cat() may arrive as more than one stream message
    kinds = [k for i, k in enumerate(kinds) if not (k == "stream" and i and kinds[i - 1] == k)]
    assert kinds == ["display_data"] + ["stream", "update_display_data"] * 3, kinds
    displays = [m["content"] for m in msgs if m["msg_type"] != "stream"]
    assert all(d["transient"] == {"display_id": "progress-1"} for d in displays)
    assert [d["data"]["text/plain"] for d in displays] == [
        '[1] "waiting"', '[1] "1 of 3"', '[1] "2 of 3"', '[1] "3 of 3"']
    # an update in a later cell reaches the same display
    reply, msgs = run(kc, 'invisible(update_display(data.frame(done = TRUE), "progress-1"))')
    assert [m["msg_type"] for m in msgs] == ["update_display_data"]
    assert "<table" in msgs[0]["content"]["data"]["text/html"]
    assert msgs[0]["content"]["transient"] == {"display_id": "progress-1"}


def test_display_without_an_id_a_new_id_and_bad_ids(kernel):
    _, kc = kernel
    reply, msgs = run(kc, 'display(1:3); id <- display("x", id = TRUE); cat(id)')
    assert reply["status"] == "ok"
    first, second, printed = msgs
    assert first["msg_type"] == "display_data" and "transient" not in first["content"]
    assert first["content"]["data"]["text/plain"] == "[1] 1 2 3"
    assert second["content"]["transient"] == {"display_id": printed["content"]["text"]}
    for code in ('display(1, id = "")', "update_display(1)", "update_display(1, id = TRUE)"):
        reply, msgs = run(kc, code)
        assert reply["status"] == "error", code
        assert not [m for m in msgs if "display" in m["msg_type"]], code


@pytest.mark.parametrize("code, expected", [
    ('cat("a\\n"); clear_output(); cat("b\\n"); clear_output(wait = FALSE)',
     [("stream", None), ("clear_output", True), ("stream", None), ("clear_output", False)]),
    ('cat("a\\n"); IRdisplay::clear_output()', [("stream", None), ("clear_output", True)]),
])
def test_clear_output_is_sent_with_its_wait_flag(kernel, code, expected):
    _, kc = kernel
    reply, msgs = run(kc, code)
    assert reply["status"] == "ok"
    assert [(m["msg_type"], m["content"].get("wait")) for m in msgs] == expected
