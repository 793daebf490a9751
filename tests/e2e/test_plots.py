"""Plots as the installed "corvane" kernel shows them: the size a front end
shows them at, the formats R notebooks ask for, heavy pages, interrupts, their
text, devices user code leaves open, View()."""
import base64
import functools
import json
import re
import struct

import pytest

import conftest
from conftest import iopub_until, outputs_of, reply_to, started_kernel

# heavy pages take their time to render on a loaded machine
TIMEOUT = 120
run = functools.partial(conftest.run, timeout=TIMEOUT)

# Every option the tests set, back to what a new kernel has.
RESET = """options(corvane.plot.width = NULL, corvane.plot.height = NULL,
                   corvane.plot.res = NULL, corvane.plot.mimetypes = NULL,
                   corvane.plot.svg_limit = 1e6, corvane.plot.png_fallback = NULL,
                   corvane.plot.html = NULL,
                   repr.plot.width = NULL,
                   repr.plot.height = NULL, repr.plot.res = NULL,
                   jupyter.plot_mimetypes = NULL)"""


@pytest.fixture(scope="module")
def shared_kernel():
    with started_kernel() as pair:
        yield pair


@pytest.fixture
def kc(shared_kernel):
    _, kc = shared_kernel
    reply, _ = run(kc, RESET)
    assert reply["status"] == "ok"
    return kc


def displays(kc, code):
    reply, msgs = run(kc, code)
    assert reply["status"] == "ok", reply
    return [m for m in msgs if m["msg_type"] == "display_data"]


def one_display(kc, code):
    shown = displays(kc, code)
    assert len(shown) == 1, [sorted(d["content"]["data"]) for d in shown]
    return shown[0]


def png_size(b64):
    data = base64.b64decode(b64)
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", data[16:24])   # the IHDR chunk's width and height


@pytest.mark.parametrize("options, size", [
    ("", (504, 504)),
    ("options(repr.plot.width = 4, repr.plot.height = 3)", (288, 216)),
    # the kernel's own options win over repr's
    ("options(repr.plot.width = 4, repr.plot.height = 3,"
     " corvane.plot.width = 6, corvane.plot.height = 4)", (432, 288)),
])
def test_an_svg_plot_tells_its_size_and_has_a_text_form(kc, options, size):
    shown = one_display(kc, options + "\nplot(1:10)")
    content = shown["content"]
    # the PNG is for front ends that show no SVG (an untrusted notebook), the
    # HTML for those that take it first (exporters)
    assert sorted(content["data"]) == ["image/png", "image/svg+xml", "text/html", "text/plain"]
    assert content["data"]["text/plain"] == "plot without title"
    assert content["metadata"] == {mime: {"width": size[0], "height": size[1]}
                                   for mime in ("image/svg+xml", "image/png")}
    svg = content["data"]["image/svg+xml"]
    assert svg.startswith("<svg xmlns='http://www.w3.org/2000/svg'")
    assert " width='%d.00px' height='%d.00px' viewBox='0 0 %d.00 %d.00'" % (size * 2) in svg
    assert svg.count("<circle ") == 10
    # the HTML is the same SVG as an image of the size shown
    html = content["data"]["text/html"]
    match = re.fullmatch(r'<img src="data:image/svg\+xml;base64,([A-Za-z0-9+/=]+)" '
                         r'width="(\d+)" height="(\d+)" alt="plot without title"/>', html)
    assert match, html[:200]
    assert base64.b64decode(match.group(1)).decode() == svg
    assert (int(match.group(2)), int(match.group(3))) == size
    # two pixels per CSS pixel
    assert png_size(content["data"]["image/png"]) == (size[0] * 2, size[1] * 2)


def test_the_png_and_the_html_beside_the_svg_can_be_turned_off(kc):
    shown = one_display(kc, "options(corvane.plot.png_fallback = FALSE)\nplot(1:10)")
    assert sorted(shown["content"]["data"]) == ["image/svg+xml", "text/html", "text/plain"]
    shown = one_display(kc, "options(corvane.plot.png_fallback = NULL, corvane.plot.html = FALSE)"
                            "\nplot(1:10)")
    assert sorted(shown["content"]["data"]) == ["image/png", "image/svg+xml", "text/plain"]


@pytest.mark.parametrize("code, text", [
    ('plot(1:3, main = "Growth")', "Plot with title \u201cGrowth\u201d"),
    ('plot(1:3); title("Later")', "Plot with title \u201cLater\u201d"),
    ("plot(1:3)", "plot without title"),
    ("grid::grid.newpage(); grid::grid.rect()", "plot without title"),
])
def test_a_plot_s_text_names_its_title(kc, code, text):
    assert one_display(kc, code)["content"]["data"]["text/plain"] == text


def test_a_plot_has_the_same_size_before_and_after_repr_loads():
    with started_kernel() as (km, kc):
        sizes = []
        for code in ["isNamespaceLoaded('repr')", "plot(1:10)", "loadNamespace('repr')",
                     "plot(1:10)"]:
            reply, msgs = run(kc, code)
            assert reply["status"] == "ok", reply
            sizes += [m["content"]["metadata"]["image/svg+xml"] for m in msgs
                      if m["msg_type"] == "display_data"]
        assert sizes == [{"width": 504, "height": 504}] * 2


def test_a_device_left_open_does_not_take_the_next_cell_s_plots(kc):
    reply, _ = run(kc, 'left_open <- tempfile(fileext = ".png"); png(left_open); stop("x")')
    assert reply["status"] == "error"
    shown = one_display(kc, "plot(1:3)")
    assert shown["content"]["data"]["image/svg+xml"].count("<circle ") == 3
    # the user's device is still open, under the kernel's (as under IRkernel)
    reply, msgs = run(kc, "cat(names(dev.list()), '\\n'); invisible(dev.off(dev.list()[['png']]))")
    assert reply["status"] == "ok", reply
    assert "".join(m["content"]["text"] for m in msgs if m["msg_type"] == "stream").split() \
        == ["png", "pdf"]
    # a device a cell opens itself takes that cell's plots
    reply, msgs = run(kc, 'f <- tempfile(fileext = ".png"); png(f); plot(1:3); invisible(dev.off());'
                          ' cat(file.size(f) > 0, "\\n")')
    assert not [m for m in msgs if m["msg_type"] == "display_data"]
    assert "TRUE" in "".join(m["content"]["text"] for m in msgs if m["msg_type"] == "stream")


def test_view_shows_the_data_as_a_table(kc):
    reply, msgs = run(kc, "View(mtcars)")
    assert reply["status"] == "ok", reply
    assert [m["msg_type"] for m in msgs] == ["display_data"], msgs   # no warning, no error
    data = msgs[0]["content"]["data"]
    assert "<table" in data["text/html"] and "Mazda RX4" in data["text/html"]
    assert "Mazda RX4" in data["text/plain"]


@pytest.mark.parametrize("options", [
    'options(jupyter.plot_mimetypes = c("text/plain", "image/png"))',
    # ours first: the notebooks' option asks for SVG here
    'options(jupyter.plot_mimetypes = "image/svg+xml", corvane.plot.mimetypes = "image/png")',
])
def test_png_on_request_shows_at_the_size_of_the_svg(kc, options):
    shown = one_display(kc, options + "\nplot(1:10)")
    content = shown["content"]
    assert sorted(content["data"]) == ["image/png", "text/plain"]
    assert png_size(content["data"]["image/png"]) == (1008, 1008)   # 144 pixels per inch
    assert content["metadata"] == {"image/png": {"width": 504, "height": 504}}

    shown = one_display(kc, options + "\noptions(repr.plot.res = 60, repr.plot.width = 4)"
                        "\nplot(1:10)")
    assert png_size(shown["content"]["data"]["image/png"]) == (240, 420)
    assert shown["content"]["metadata"]["image/png"] == {"width": 288, "height": 504}


def test_several_formats_go_out_in_one_message(kc):
    shown = displays(kc, 'options(corvane.plot.mimetypes = c("image/svg+xml", "image/png",'
                         ' "application/pdf"))\nplot(1:10); plot(10:1)')
    assert len(shown) == 2   # one message per page
    for message in shown:
        data, metadata = message["content"]["data"], message["content"]["metadata"]
        assert sorted(data) == ["application/pdf", "image/png", "image/svg+xml", "text/html",
                                "text/plain"]
        assert data["image/svg+xml"].startswith("<svg")
        assert png_size(data["image/png"]) == (1008, 1008)
        assert base64.b64decode(data["application/pdf"]).startswith(b"%PDF")
        assert set(metadata) == {"application/pdf", "image/png", "image/svg+xml"}
        assert all(size == {"width": 504, "height": 504} for size in metadata.values())


def test_a_heavy_plot_is_shown_as_png_under_a_megabyte(kc):
    shown = one_display(kc, "set.seed(1); plot(rnorm(1e5))")
    content = shown["content"]
    assert sorted(content["data"]) == ["image/png", "text/plain"]
    assert len(json.dumps(content)) < 1_000_000
    assert png_size(content["data"]["image/png"]) == (1008, 1008)
    assert content["metadata"] == {"image/png": {"width": 504, "height": 504}}


@pytest.mark.parametrize("limit, shown_as", [
    ("20000", ["image/png", "text/plain"]),
    ("NULL", ["image/png", "image/svg+xml", "text/html", "text/plain"]),
    ("FALSE", ["image/png", "image/svg+xml", "text/html", "text/plain"]),
    ("Inf", ["image/png", "image/svg+xml", "text/html", "text/plain"]),
])
def test_the_svg_limit_option(kc, limit, shown_as):
    # some 40 kB of SVG
    shown = one_display(kc, "options(corvane.plot.svg_limit = %s)\nplot(1:500)" % limit)
    assert sorted(shown["content"]["data"]) == shown_as


def test_a_page_over_the_limit_keeps_the_other_formats(kc):
    shown = one_display(kc, 'options(corvane.plot.svg_limit = 100, corvane.plot.mimetypes ='
                            ' c("image/svg+xml", "application/pdf"))\nplot(1:3)')
    assert sorted(shown["content"]["data"]) == ["application/pdf", "image/png", "text/plain"]


@pytest.mark.parametrize("code", [
    # the page is finished, and rendered, by the page after it
    '{ plot(rnorm(1e6)); cat("drawn\\n"); plot.new() }',
    # the page is rendered once the cell's code is done
    'plot(rnorm(1e6)); cat("drawn\\n")',
])
def test_an_interrupt_while_a_huge_plot_renders_stops_the_cell(code):
    with started_kernel() as (km, kc):
        msg_id = kc.execute(code)
        iopub_until(kc, msg_id, lambda m: m["msg_type"] == "stream" and "drawn" in m["content"]["text"],
                    TIMEOUT)
        km.interrupt_kernel()
        shown = [m for m in outputs_of(kc, msg_id, TIMEOUT) if m["msg_type"] == "display_data"]
        reply = reply_to(kc, msg_id, TIMEOUT)["content"]
        assert reply["status"] == "error"
        assert reply["ename"] == "interrupt"
        # the heavy page is not shown, then or later
        assert not [m for m in shown if "image/png" in m["content"]["data"]]
        shown = one_display(kc, "plot(1:3)")
        assert shown["content"]["data"]["image/svg+xml"].count("<circle ") == 3
