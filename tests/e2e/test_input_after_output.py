"""What a cell prints before it asks for input is out before the question:
the stream text of `cat("Pick one:\\n"); readline()` and the choices that
menu() lists reach the client before the input_request does.

Kernel and client share the machine's clock, so the order is read from it:
every stream message before the question was made (its header's date) before
the client had the input_request in hand. Text held back in the kernel while
the question goes out would be made later. A slow machine only widens the gap.
"""
import datetime
import json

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


def test_a_client_that_reads_its_sockets_in_turn_gets_the_text_before_the_question(kernel):
    """The Notebook server forwards whichever socket it reads first: the
    text must have left the kernel before the input_request does, not only
    have been handed to ZeroMQ."""
    import zmq

    _, kc = kernel
    # plain views of the client's own sockets, read here without its loop
    iopub = zmq.Socket.shadow(kc.iopub_channel.socket.underlying)
    stdin = zmq.Socket.shadow(kc.stdin_channel.socket.underlying)
    poller = zmq.Poller()
    poller.register(iopub, zmq.POLLIN)
    poller.register(stdin, zmq.POLLIN)
    text_first = 0
    for i in range(20):
        prompt = "Question %d:\n" % i
        msg_id = kc.execute('cat("%s"); x <- readline()' % prompt.replace("\n", "\\n"),
                            allow_stdin=True)
        seen_text, first = "", None
        while first is None:
            ready = dict(poller.poll(TIMEOUT * 1000))
            assert ready, "neither the text nor the question came"
            # the question first, as a client that reads stdin first would
            if stdin in ready and prompt not in seen_text:
                first = "question"
            # raw frames, not parsed: the reader is as quick as it can be
            while iopub.poll(0):
                frames = iopub.recv_multipart()
                if msg_id.encode() in frames[-3] and b'"stream"' in frames[-4]:
                    seen_text += json.loads(frames[-1])["text"]
            if first is None and prompt in seen_text:
                first = "text"
        text_first += first == "text"
        request = kc.get_stdin_msg(timeout=TIMEOUT)
        assert request["parent_header"]["msg_id"] == msg_id
        kc.input("a")
        assert reply_to(kc, msg_id)["content"]["status"] == "ok"
    assert text_first >= 19, f"the text came first in {text_first} of 20 runs"
