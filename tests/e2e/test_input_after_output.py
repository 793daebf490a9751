"""What a cell prints before it asks for input is out before the question:
the stream text of `cat("Pick one:\\n"); readline()` and the choices that
menu() lists reach the client before the input_request does.

Kernel and client share the machine's clock, so the order is read from it:
every stream message before the question was made (its header's date) before
the client had the input_request in hand. Text held back in the kernel while
the question goes out would be made later. A slow machine only widens the gap.
"""
import datetime
import os

import pytest
from jupyter_client.manager import start_new_kernel

TIMEOUT = 60
RUNS = 100


@pytest.fixture(scope="module")
def kernel(tmp_path_factory):
    old = os.environ.get("JUPYTER_DATA_DIR")
    # the kernel keeps its input history here, not in the user's data dir
    os.environ["JUPYTER_DATA_DIR"] = str(tmp_path_factory.mktemp("jupyter-data"))
    km, kc = start_new_kernel(kernel_name="corvane", startup_timeout=TIMEOUT)
    try:
        yield kc
    finally:
        kc.stop_channels()
        km.shutdown_kernel(now=True)
        if old is None:
            os.environ.pop("JUPYTER_DATA_DIR", None)
        else:
            os.environ["JUPYTER_DATA_DIR"] = old


def ask(kc, code, answer):
    """Runs `code`, answers its one question; returns (the input_request,
    when the client had it, the cell's stream messages, its reply)."""
    msg_id = kc.execute(code, allow_stdin=True)
    request = kc.get_stdin_msg(timeout=TIMEOUT)
    asked_at = datetime.datetime.now(datetime.timezone.utc)
    assert request["msg_type"] == "input_request"
    assert request["parent_header"]["msg_id"] == msg_id
    kc.input(answer)
    streams = []
    while True:
        msg = kc.get_iopub_msg(timeout=TIMEOUT)
        if msg["parent_header"].get("msg_id") != msg_id:
            continue
        if msg["msg_type"] == "stream":
            streams.append(msg)
        if msg["msg_type"] == "status" and msg["content"]["execution_state"] == "idle":
            break
    while True:
        reply = kc.get_shell_msg(timeout=TIMEOUT)
        if reply["parent_header"].get("msg_id") == msg_id:
            break
    assert reply["content"]["status"] == "ok", reply["content"]
    return request, asked_at, streams, reply


def text_before(streams, asked_at):
    """The stream text made before the client had the question."""
    return "".join(m["content"]["text"] for m in streams
                   if m["content"]["name"] == "stdout" and m["header"]["date"] <= asked_at)


def test_printed_text_arrives_before_the_input_request(kernel):
    late = []
    for i in range(RUNS):
        prompt = "Pick one (%d):\n" % i
        request, asked_at, streams, _ = ask(
            kernel, 'cat("%s"); x <- readline(); cat("got", x, "\\n")' % prompt.replace("\n", "\\n"),
            "choice %d" % i)
        before = text_before(streams, asked_at)
        if prompt not in before:
            late.append((i, [(m["header"]["date"], m["content"]["text"]) for m in streams], asked_at))
        # and the answer reached the cell
        assert "got choice %d" % i in "".join(m["content"]["text"] for m in streams)
    assert not late, "%d of %d runs: the text came after the question, first: %r" % (
        len(late), RUNS, late[0])


def test_menu_lists_its_choices_before_it_asks(kernel):
    late = []
    for i in range(20):
        request, asked_at, streams, _ = ask(
            kernel, 'n <- menu(c("apple %d", "pear %d")); cat("picked", n, "\\n")' % (i, i), "2")
        assert "Selection" in request["content"]["prompt"]
        before = text_before(streams, asked_at)
        if "1: apple %d" % i not in before or "2: pear %d" % i not in before:
            late.append((i, [(m["header"]["date"], m["content"]["text"]) for m in streams], asked_at))
        assert "picked 2" in "".join(m["content"]["text"] for m in streams)
    assert not late, "%d of 20 menus: the choices came after the question, first: %r" % (
        len(late), late[0])
