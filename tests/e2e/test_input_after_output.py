"""What a cell prints before it asks for input is out before the question:
the stream text of `cat("Pick one:\\n"); readline()` and the choices that
menu() lists reach the client before the input_request does.

Kernel and client share the machine's clock, so the order is read from it:
every stream message before the question was made (its header's date) before
the client had the input_request in hand. Text held back in the kernel while
the question goes out would be made later. A slow machine only widens the gap.
"""
import datetime

from conftest import TIMEOUT, outputs_of, reply_to

RUNS = 100


def ask(kernel, code, answer):
    """Runs `code`, answers its one question; returns (the input_request,
    when the client had it, the cell's stream messages, its reply)."""
    _, kc = kernel
    msg_id = kc.execute(code, allow_stdin=True)
    request = kc.get_stdin_msg(timeout=TIMEOUT)
    asked_at = datetime.datetime.now(datetime.timezone.utc)
    assert request["msg_type"] == "input_request"
    assert request["parent_header"]["msg_id"] == msg_id
    kc.input(answer)
    streams = [m for m in outputs_of(kc, msg_id) if m["msg_type"] == "stream"]
    reply = reply_to(kc, msg_id)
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
