"""The installed "corvane" kernel under the conditions users meet: order of
outputs, pages, errors, interrupts, bad requests and a front end that dies.
(Live output and the heartbeat while R computes: test_request_cycle.py.)"""
import time

import pytest

from conftest import TIMEOUT, execute, outputs_of, reply_to, send_request, start_running, text_of, wait_for


@pytest.fixture
def kernel(fresh_kernel):
    """Each test here has a kernel of its own."""
    return fresh_kernel



def test_outputs_keep_their_order_within_a_cell(kernel):
    _, kc = kernel
    # stdout and stderr travel apart, so only a result or a plot orders them
    code = ('cat("one\\n"); 1 + 1; plot(1:3); cat("two\\n"); '
            'plot(3:1); "three"; message("four")')
    _, reply, msgs = execute(kc, code)
    assert reply["content"]["status"] == "ok"
    seen = []
    for m in msgs:
        if m["msg_type"] == "stream":
            seen.append(m["content"]["text"].strip())
        elif m["msg_type"] in ("execute_result", "display_data"):
            data = m["content"]["data"]
            seen.append("svg" if "image/svg+xml" in data else data["text/plain"])
    # a page is complete, and shown, once the next page starts or the cell ends;
    # values before the last are displays, the last is the result
    assert seen == ["one", "[1] 2", "two", "svg", '[1] "three"', "four", "svg"]
    kinds = [m["msg_type"] for m in msgs if m["msg_type"] in ("execute_result", "display_data")]
    assert kinds.count("execute_result") == 0  # the last expression is invisible


def test_every_page_is_shown_once_in_order(kernel):
    _, kc = kernel
    code = """
par(mfrow = c(1, 2)); plot(1, main = "A"); plot(2, main = "B")
par(mfrow = c(1, 1)); plot(3, main = "C")
library(grid); grid.newpage(); grid.text("D")
print(ggplot2::ggplot(mtcars, ggplot2::aes(wt, mpg)) + ggplot2::geom_point() + ggplot2::ggtitle("E"))
invisible(capture.output(plot(5, main = "F")))
"""
    _, reply, msgs = execute(kc, code)
    assert reply["content"]["status"] == "ok", reply["content"]
    pages = [m["content"]["data"]["image/svg+xml"] for m in msgs if m["msg_type"] == "display_data"]
    assert len(pages) == 5
    titles = ["A", "C", "D", "E", "F"]
    for page, title in zip(pages, titles):
        assert page.startswith("<svg") and page.endswith("</svg>")
        assert f">{title}<" in page, title
    assert ">B<" in pages[0]   # both panels of the first page
    # the next cell starts on a fresh device: nothing is shown again
    for code in ("x <- 1", "par(mfrow = c(1, 2))"):
        _, _, msgs = execute(kc, code)
        assert not [m for m in msgs if m["msg_type"] == "display_data"], code

    # closing the device the way scripts do still shows what was drawn, once;
    # drawing again opens a new one
    _, reply, msgs = execute(kc, 'plot(1, main = "G"); dev.off(); plot(2, main = "H"); dev.off()')
    assert reply["content"]["status"] == "ok", reply["content"]
    # dev.off()'s value ("null device 1") is shown too, as the console does
    pages = [m["content"]["data"]["image/svg+xml"] for m in msgs
             if m["msg_type"] == "display_data" and "image/svg+xml" in m["content"]["data"]]
    assert [">G<" in p for p in pages] == [True, False]
    assert ">H<" in pages[1]


def test_errors_are_reported_and_the_kernel_goes_on(kernel):
    _, kc = kernel
    execute(kc, "f <- function(x) g(x); g <- function(x) stop('bad input: ', x)")
    _, reply, msgs = execute(kc, "f(42)")
    content = reply["content"]
    assert content["status"] == "error"
    assert content["evalue"] == "bad input: 42"
    assert content["ename"] == "simpleError"
    assert content["traceback"][0] == "Error in g(x): bad input: 42"
    assert "1. f(42)" in content["traceback"]
    # one error message on iopub, with the same fields; nothing on stderr
    errors = [m["content"] for m in msgs if m["msg_type"] == "error"]
    assert errors == [{k: content[k] for k in ("ename", "evalue", "traceback")}]
    assert text_of(msgs, "stderr") == ""

    _, reply, msgs = execute(kc, "1 +")
    assert reply["content"]["status"] == "error"
    errors = [m["content"] for m in msgs if m["msg_type"] == "error"]
    assert len(errors) == 1 and "unexpected end of input" in errors[0]["evalue"]

    # stop() with a condition that is not an error still leaves the kernel alive
    _, reply, _ = execute(kc, 'stop(simpleCondition("odd"))')
    assert reply["content"]["status"] == "error"
    _, reply, msgs = execute(kc, "6 * 7")
    assert reply["content"]["status"] == "ok"
    assert msgs[-1]["content"]["data"]["text/plain"] == "[1] 42"


def test_warnings_and_unicode_reach_the_front_end(kernel):
    _, kc = kernel
    _, reply, msgs = execute(kc, 'cat("Gr\u00fc\u00dfe \u4e16\u754c\\n"); log(-1); "\u00e9t\u00e9"')
    assert reply["content"]["status"] == "ok"
    assert text_of(msgs, "stdout") == "Gr\u00fc\u00dfe \u4e16\u754c\n"
    assert "NaNs produced" in text_of(msgs, "stderr")
    shown = [(m["msg_type"], m["content"]["data"]["text/plain"]) for m in msgs
             if m["msg_type"] in ("execute_result", "display_data")]
    assert shown == [("display_data", "[1] NaN"), ("execute_result", '[1] "\u00e9t\u00e9"')]


def test_invalid_utf8_from_r_still_gets_its_output_and_reply(kernel):
    _, kc = kernel
    _, reply, msgs = execute(kc, 'x <- "caf\\xe9"; cat(x, "\\n"); x')
    assert reply["content"]["status"] == "ok"
    assert text_of(msgs, "stdout") == "caf\ufffd \n"
    assert msgs[-1]["content"]["data"]["text/plain"].startswith('[1] "caf')
    _, reply, _ = execute(kc, 'stop("bad \\xff byte")')
    assert reply["content"]["status"] == "error"
    assert reply["content"]["evalue"] in ("bad \ufffd byte", "bad <ff> byte")


def test_execute_options_silent_history_and_user_expressions(kernel):
    _, kc = kernel
    _, reply, msgs = execute(kc, "a <- 6; cat('quiet\\n'); a", silent=True)
    assert reply["content"]["status"] == "ok"
    assert msgs == []
    _, reply, _ = execute(kc, "b <- a * 7", user_expressions={"value": "b", "broken": "stop('no')"})
    count = reply["content"]["execution_count"]
    exprs = reply["content"]["user_expressions"]
    assert exprs["value"]["status"] == "ok"
    assert exprs["value"]["data"]["text/plain"] == "[1] 42"
    assert exprs["broken"]["status"] == "error" and exprs["broken"]["evalue"] == "no"
    _, reply, _ = execute(kc, "b", store_history=False)
    assert reply["content"]["execution_count"] == count
    _, reply, _ = execute(kc, "b")
    assert reply["content"]["execution_count"] == count + 1


def test_interrupt_stops_a_running_cell_and_the_kernel_goes_on(kernel):
    km, kc = kernel
    msg_id = start_running(kc, "Sys.sleep(60)")
    started = time.monotonic()
    km.interrupt_kernel()
    reply = reply_to(kc, msg_id, timeout=20)
    assert reply["content"]["status"] == "error"
    assert reply["content"]["ename"] == "interrupt"
    assert time.monotonic() - started < 10
    # an interrupt while idle is survived too
    km.interrupt_kernel()
    _, reply, msgs = execute(kc, "cat('alive\\n')")
    assert reply["content"]["status"] == "ok"
    assert text_of(msgs, "stdout") == "alive\n"
    assert km.is_alive()


def test_malformed_and_unknown_requests_get_error_replies(kernel):
    km, kc = kernel
    cases = [
        ("execute_request", {"code": 5}),
        ("complete_request", {"cursor_pos": "x"}),
        ("history_request", {"hist_access_type": "sideways"}),
        ("no_such_request", {}),
    ]
    for msg_type, content in cases:
        reply = reply_to(kc, send_request(kc, msg_type, content), timeout=20)
        if msg_type == "complete_request":
            assert reply["content"]["status"] == "ok"   # a bad cursor means the end
        else:
            assert reply["content"]["status"] == "error", msg_type
    # a message with a bad signature is dropped; the next one is served
    raw = kc.shell_channel.socket
    raw.send_multipart([b"<IDS|MSG>", b"0" * 64, b"{}", b"{}", b"{}", b"{}"])
    _, reply, _ = execute(kc, "1")
    assert reply["content"]["status"] == "ok"
    assert km.is_alive()


def test_a_request_that_jumps_out_of_the_kernel_is_answered(kernel):
    # User expressions run outside the cell's own restarts: a jump to the
    # top level there leaves the request's code, and the kernel must still
    # answer it and serve the cells queued behind it.
    km, kc = kernel
    jumps = ["invokeRestart('abort')",
             "stop(structure(class = c('odd', 'condition'), list(message = 'm', call = NULL)))"]
    for jump in jumps:
        jumped = kc.execute("x <- 1", user_expressions={"x": jump})
        after = kc.execute("x + 1")
        reply = reply_to(kc, jumped)["content"]
        assert reply["status"] == "error", jump
        assert reply["evalue"] == "the request was abandoned", jump
        reply = reply_to(kc, after)["content"]
        assert reply["status"] == "ok", jump
        result = [m for m in outputs_of(kc, after) if m["msg_type"] == "execute_result"]
        assert result[0]["content"]["data"]["text/plain"] == "[1] 2"
    assert km.is_alive()


def test_control_channel_comm_info_and_shutdown(kernel):
    km, kc = kernel
    msg = kc.session.msg("kernel_info_request", {})
    kc.control_channel.send(msg)
    reply = kc.get_control_msg(timeout=TIMEOUT)
    assert reply["header"]["msg_type"] == "kernel_info_reply"
    assert reply["content"]["language_info"]["name"] == "R"

    msg = kc.session.msg("interrupt_request", {})
    kc.control_channel.send(msg)
    reply = kc.get_control_msg(timeout=TIMEOUT)
    assert (reply["header"]["msg_type"], reply["content"]) == ("interrupt_reply", {"status": "ok"})

    comm_info = kc.comm_info(reply=True, timeout=TIMEOUT)
    assert comm_info["content"] == {"status": "ok", "comms": {}}

    kc.shell_channel.send(kc.session.msg("comm_open", {
        "comm_id": "c0ffee", "target_name": "nobody.listens", "data": {}}))
    _, reply, _ = execute(kc, "1")   # still serving after a comm for no target
    assert reply["content"]["status"] == "ok"

    msg = kc.session.msg("shutdown_request", {"restart": True})
    kc.control_channel.send(msg)
    reply = kc.get_control_msg(timeout=TIMEOUT)
    assert reply["content"] == {"status": "ok", "restart": True}
    km.finish_shutdown(waittime=20)
    assert not km.is_alive()


def test_kernel_exits_when_its_front_end_dies(connection_file):
    """The front end that started the kernel names itself in JPY_PARENT_PID;
    when it dies, the kernel ends (one named by a launcher elsewhere is not
    watched: see test_control_channel.py)."""
    import os
    import signal
    import subprocess
    import sys

    from jupyter_client import BlockingKernelClient
    from jupyter_client.kernelspec import KernelSpecManager

    spec = KernelSpecManager().get_kernel_spec("corvane")
    argv = [a.replace("{connection_file}", connection_file) for a in spec.argv]
    launcher = ("import os, subprocess, sys, time\n"
                "env = dict(os.environ, JPY_PARENT_PID=str(os.getpid()))\n"
                "print(subprocess.Popen(sys.argv[1:], env=env).pid, flush=True)\n"
                "time.sleep(600)\n")
    front_end = subprocess.Popen([sys.executable, "-c", launcher] + argv, stdout=subprocess.PIPE,
                                 text=True)
    pid = int(front_end.stdout.readline())
    try:
        kc = BlockingKernelClient(connection_file=connection_file)
        kc.load_connection_file()
        kc.start_channels()
        kc.wait_for_ready(timeout=TIMEOUT)
        kc.stop_channels()
        front_end.kill()
        front_end.wait()
        wait_for(lambda: not os.path.exists("/proc/%d" % pid), "the kernel outlived its front end")
    finally:
        front_end.kill()
        if os.path.exists("/proc/%d" % pid):
            os.kill(pid, signal.SIGKILL)


def test_an_interrupt_as_the_cell_starts_is_answered_promptly(kernel):
    km, kc = kernel
    for attempt in range(3):
        msg_id = start_running(kc, "Sys.sleep(30)")
        started = time.monotonic()
        km.interrupt_kernel()   # lands while the cell's output is being connected
        reply = reply_to(kc, msg_id, timeout=20)
        assert reply["content"]["status"] == "error"
        # well before the cell's own end: the interrupt stopped it
        assert time.monotonic() - started < 20, attempt
    _, reply, msgs = execute(kc, "cat('fine\\n')")
    assert text_of(msgs, "stdout") == "fine\n"


def test_connections_dropped_at_once_do_not_stop_the_output(kernel):
    import socket

    _, kc = kernel
    _, _, msgs = execute(kc, "p <- CorvaneKernel:::streams$ports; cat(p$out, p$err)")
    ports = [int(p) for p in text_of(msgs, "stdout").split()]
    assert len(ports) == 2 and all(ports), msgs
    for port in ports:
        for _ in range(50):
            with socket.create_connection(("127.0.0.1", port)):
                pass
    for _ in range(3):
        _, reply, msgs = execute(kc, 'cat("out\\n"); message("err")')
        assert (text_of(msgs, "stdout"), text_of(msgs, "stderr")) == ("out\n", "err\n")


def test_busy_and_input_come_before_a_cells_output(kernel):
    _, kc = kernel
    for i in range(100):
        msg_id = kc.execute(f'cat("{i}\\n")')
        kinds = [msg["msg_type"] if msg["msg_type"] != "status" else msg["content"]["execution_state"]
                 for msg in outputs_of(kc, msg_id, skip=(), with_idle=True)]
        assert kinds == ["busy", "execute_input", "stream", "idle"], (i, kinds)
        reply_to(kc, msg_id)


def test_an_interrupt_as_a_cell_starts_after_other_requests(kernel):
    km, kc = kernel
    for _ in range(3):
        kc.kernel_info(reply=True, timeout=TIMEOUT)
        kc.comm_info(reply=True, timeout=TIMEOUT)
        msg_id = start_running(kc, "Sys.sleep(30)")
        started = time.monotonic()
        km.interrupt_kernel()
        assert reply_to(kc, msg_id, timeout=20)["content"]["status"] == "error"
        assert time.monotonic() - started < 2
