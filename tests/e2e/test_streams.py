"""R's output reaches the front end exactly in the order R wrote it, from the
kernel's own R only, without per-request connections that children or other
processes could hold up."""
import os
import socket
import subprocess
import sys
import time

import pytest

import conftest
from conftest import TIMEOUT, iopub_until, r_string, reply_to  # noqa: F401  (TIMEOUT: other modules take it from here)


def shown(msgs):
    """What the messages showed, in arrival order: (stream name, text),
    (result or display, its text or "plot") and ("error", its value)."""
    seen = []
    for msg in msgs:
        kind, content = msg["msg_type"], msg["content"]
        if kind == "stream":
            seen.append((content["name"], content["text"]))
        elif kind in ("execute_result", "display_data"):
            data = content["data"]
            seen.append((kind, "plot" if "image/svg+xml" in data or "image/png" in data
                         else data.get("text/plain", "")))
        elif kind == "error":
            seen.append(("error", content["evalue"]))
    return seen


def run(kc, code, **request):
    """The reply's content and what the cell showed, in arrival order."""
    reply, msgs = conftest.run(kc, code, **request)
    return reply, shown(msgs)


def lines(seen):
    """Stream text cut into lines, each with its stream's name: how a message
    boundary falls is up to the transport."""
    runs = []
    for kind, text in seen:
        if kind in ("stdout", "stderr") and runs and runs[-1][0] == kind:
            runs[-1] = (kind, runs[-1][1] + text)
        else:
            runs.append((kind, text))
    out = []
    for kind, text in runs:
        if kind in ("stdout", "stderr"):
            out.extend((kind, line) for line in text.splitlines())
        else:
            out.append((kind, text))
    return out


INTERLEAVINGS = [
    ('for (i in 1:5) { cat("o", i, "\\n", sep = ""); message("e", i) }',
     [(n, f"{n[3]}{i}") for i in range(1, 6) for n in ("stdout", "stderr")]),
    ('cat("a\\n"); warning("w"); print(1); message("m"); cat("b\\n")',
     [("stdout", "a"), ("stderr", "Warning message:"), ("stderr", "w"),
      ("stdout", "[1] 1"), ("stderr", "m"), ("stdout", "b")]),
    ('cat("a\\n"); plot(1); cat("b\\n"); plot(2); message("c"); 3',
     [("stdout", "a"), ("stdout", "b"), ("display_data", "plot"), ("stderr", "c"),
      ("execute_result", "[1] 3"), ("display_data", "plot")]),
    ('message("m"); print("p"); cat("c\\n"); stop("boom")',
     [("stderr", "m"), ("stdout", '[1] "p"'), ("stdout", "c"), ("error", "boom")]),
    ('f <- function() { cat("in f\\n"); warning("late"); message("now"); 1 }; f(); cat("after\\n")',
     [("stdout", "in f"), ("stderr", "now"), ("display_data", "[1] 1"),
      ("stderr", "Warning message:"), ("stderr", "In f() : late"), ("stdout", "after")]),
]


@pytest.mark.parametrize("code, expected", INTERLEAVINGS)
def test_output_arrives_in_the_order_written(kernel, code, expected):
    _, kc = kernel
    for attempt in range(20):
        _, seen = run(kc, code)
        assert lines(seen) == expected, (attempt, seen)


def test_a_hundred_runs_under_load_keep_the_order(kernel):
    _, kc = kernel
    burners = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
               for _ in range(os.cpu_count() or 2)]
    try:
        code, expected = INTERLEAVINGS[0]
        for attempt in range(100):
            _, seen = run(kc, code)
            assert lines(seen) == expected, (attempt, seen)
    finally:
        for b in burners:
            b.kill()
            b.wait()


def test_a_background_child_delays_nothing(kernel):
    _, kc = kernel
    started = time.monotonic()
    reply, _ = run(kc, 'system("sleep 8", wait = FALSE); 1')
    assert reply["status"] == "ok"
    reply, seen = run(kc, 'cat("next\\n")')
    assert seen == [("stdout", "next\n")]
    # far less than the child's 8 s: nothing waits for its descriptors
    assert time.monotonic() - started < 6


def stream_ports(kc):
    reply, seen = run(kc, 'cat(unlist(CorvaneKernel:::streams$ports), "\\n")')
    # one cat() may arrive as more than one stream message
    printed = "".join(text for kind, text in seen if kind == "stdout")
    out, err = (int(p) for p in printed.split())
    return out, err


def test_another_process_is_not_heard_and_delays_nothing(kernel):
    _, kc = kernel
    out, err = stream_ports(kc)
    strangers = []
    for port in (out, err):
        for payload in (b"", b"written by another process\n"):
            s = socket.create_connection(("127.0.0.1", port))
            if payload:
                s.sendall(payload)
            strangers.append(s)
    try:
        started = time.monotonic()
        reply, seen = run(kc, 'cat("own\\n"); 1')
        assert reply["status"] == "ok"
        assert seen == [("stdout", "own\n"), ("execute_result", "[1] 1")]
        assert time.monotonic() - started < 4
    finally:
        for s in strangers:
            s.close()


def test_user_code_that_breaks_the_streams_does_not_break_the_kernel(kernel, tmp_path):
    _, kc = kernel
    reply, seen = run(kc, 'closeAllConnections(); cat("after\\n")')
    assert reply["status"] == "ok", reply
    reply, seen = run(kc, 'cat("next\\n"); message("msg")')
    assert seen == [("stdout", "next\n"), ("stderr", "msg\n")]
    # the kernel's own connections closed while its sinks still name them:
    # the next expression's output still arrives
    reply, seen = run(kc, 'for (i in getAllConnections()[-(1:3)]) try(close(getConnection(i)), silent = TRUE)\n'
                          'cat("reopened\\n"); message("msg")')
    assert reply["status"] == "ok", reply
    assert seen == [("stdout", "reopened\n"), ("stderr", "msg\n")]
    # restoring messages to the console in a cell keeps them in the notebook
    reply, seen = run(kc, 'sink(type = "message"); message("still here"); cat("x\\n")')
    assert seen == [("stderr", "still here\n"), ("stdout", "x\n")]
    # a sink left behind is taken back at the end of the cell
    path = tmp_path / "left-sink.txt"
    run(kc, 'sink(%s); cat("to file\\n")' % r_string(path))
    reply, seen = run(kc, 'cat("back\\n")')
    assert seen == [("stdout", "back\n")]
    assert path.read_text() == "to file\n"


def test_interrupting_output_leaves_the_next_cell_whole(kernel):
    km, kc = kernel
    msg_id = kc.execute('for (i in 1:1e7) cat("line ", i, "\\n")')
    iopub_until(kc, msg_id, lambda m: m["msg_type"] == "stream")
    km.interrupt_kernel()
    reply = reply_to(kc, msg_id)
    assert reply["content"]["status"] == "error"
    for _ in range(3):
        reply, seen = run(kc, 'cat("clean\\n"); message("m"); 2')
        assert lines(seen) == [("stdout", "clean"), ("stderr", "m"), ("execute_result", "[1] 2")]


def test_large_output_goes_out_in_few_messages(kernel):
    _, kc = kernel
    reply, seen = run(kc, "print(1:100000)")
    chunks = [text for kind, text in seen if kind == "stdout"]
    total = sum(len(t) for t in chunks)
    assert total > 700_000
    # messages of up to 128 KiB while output keeps coming (fewer when the
    # machine is so loaded that R writes slowly: then half a second's worth)
    assert max(len(t) for t in chunks) >= 60_000 or len(chunks) < 20, [len(t) for t in chunks]
    assert total / len(chunks) > 16 * 1024, [len(t) for t in chunks]


def test_a_message_sink_of_user_code_stays_and_a_cells_unfinished_character_ends_with_it(kernel, tmp_path):
    _, kc = kernel
    path = tmp_path / "messages.txt"
    reply, seen = run(kc, 'zz <- file(%s, "w"); sink(zz, type = "message"); message("a"); '
                          'cat("x\\n")\nmessage("b")' % r_string(path))
    assert reply["status"] == "ok", reply
    assert seen == [("stdout", "x\n")]
    reply, seen = run(kc, 'message("c"); sink(type = "message"); close(zz); message("d")')
    assert seen == [("stderr", "d\n")]
    assert path.read_text() == "a\nb\nc\n"
    # The first two bytes of a three-byte character end a cell: they are
    # shown there (as U+FFFD), not at the start of the next cell's text.
    reply, seen = run(kc, 'cat(rawToChar(as.raw(c(0x61, 0xe2, 0x82))))')
    assert "".join(text for _, text in lines(seen)) == "a\ufffd"
    reply, seen = run(kc, 'cat("b\\n")')
    assert seen == [("stdout", "b\n")]
