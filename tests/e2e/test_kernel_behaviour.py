"""The installed "corvane" kernel under the conditions users meet: live
output, long computations, interrupts, errors, bad requests and input."""
import queue
import time

import pytest
import zmq
from jupyter_client.manager import start_new_kernel

TIMEOUT = 60


@pytest.fixture
def kernel():
    km, kc = start_new_kernel(kernel_name="corvane", startup_timeout=60)
    try:
        yield km, kc
    finally:
        kc.stop_channels()
        km.shutdown_kernel(now=True)


def run(kc, code, timeout=TIMEOUT, **kwargs):
    """Executes code; returns the reply and the iopub messages up to idle."""
    msg_id = kc.execute(code, **kwargs)
    return msg_id, reply_to(kc, msg_id, timeout), outputs_of(kc, msg_id, timeout)


def reply_to(kc, msg_id, timeout=TIMEOUT):
    while True:
        reply = kc.get_shell_msg(timeout=timeout)
        if reply["parent_header"].get("msg_id") == msg_id:
            return reply


def start_running(kc, code):
    """Executes `code` and returns its msg_id once the cell has started."""
    msg_id = kc.execute(code)
    while True:
        msg = kc.get_iopub_msg(timeout=TIMEOUT)
        if msg["msg_type"] == "execute_input" and msg["parent_header"]["msg_id"] == msg_id:
            return msg_id


def outputs_of(kc, msg_id, timeout=TIMEOUT):
    msgs = []
    while True:
        msg = kc.get_iopub_msg(timeout=timeout)
        if msg["parent_header"].get("msg_id") != msg_id:
            continue
        if msg["msg_type"] == "status" and msg["content"]["execution_state"] == "idle":
            return msgs
        if msg["msg_type"] not in ("status", "execute_input"):
            msgs.append(msg)


def text_of(msgs, name):
    return "".join(m["content"]["text"] for m in msgs
                   if m["msg_type"] == "stream" and m["content"]["name"] == name)


def test_outputs_keep_their_order_within_a_cell(kernel):
    _, kc = kernel
    # stdout and stderr travel apart, so only a result or a plot orders them
    code = ('cat("one\\n"); 1 + 1; plot(1:3); cat("two\\n"); '
            'plot(3:1); "three"; message("four")')
    _, reply, msgs = run(kc, code)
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
    _, reply, msgs = run(kc, code)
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
        _, _, msgs = run(kc, code)
        assert not [m for m in msgs if m["msg_type"] == "display_data"], code

    # closing the device the way scripts do still shows what was drawn, once;
    # drawing again opens a new one
    _, reply, msgs = run(kc, 'plot(1, main = "G"); dev.off(); plot(2, main = "H"); dev.off()')
    assert reply["content"]["status"] == "ok", reply["content"]
    # dev.off()'s value ("null device 1") is shown too, as the console does
    pages = [m["content"]["data"]["image/svg+xml"] for m in msgs
             if m["msg_type"] == "display_data" and "image/svg+xml" in m["content"]["data"]]
    assert [">G<" in p for p in pages] == [True, False]
    assert ">H<" in pages[1]


def test_errors_are_reported_and_the_kernel_goes_on(kernel):
    _, kc = kernel
    run(kc, "f <- function(x) g(x); g <- function(x) stop('bad input: ', x)")
    _, reply, msgs = run(kc, "f(42)")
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

    _, reply, msgs = run(kc, "1 +")
    assert reply["content"]["status"] == "error"
    errors = [m["content"] for m in msgs if m["msg_type"] == "error"]
    assert len(errors) == 1 and "unexpected end of input" in errors[0]["evalue"]

    # stop() with a condition that is not an error still leaves the kernel alive
    _, reply, _ = run(kc, 'stop(simpleCondition("odd"))')
    assert reply["content"]["status"] == "error"
    _, reply, msgs = run(kc, "6 * 7")
    assert reply["content"]["status"] == "ok"
    assert msgs[-1]["content"]["data"]["text/plain"] == "[1] 42"


def test_warnings_and_unicode_reach_the_front_end(kernel):
    _, kc = kernel
    _, reply, msgs = run(kc, 'cat("Gr\u00fc\u00dfe \u4e16\u754c\\n"); log(-1); "\u00e9t\u00e9"')
    assert reply["content"]["status"] == "ok"
    assert text_of(msgs, "stdout") == "Gr\u00fc\u00dfe \u4e16\u754c\n"
    assert "NaNs produced" in text_of(msgs, "stderr")
    shown = [(m["msg_type"], m["content"]["data"]["text/plain"]) for m in msgs
             if m["msg_type"] in ("execute_result", "display_data")]
    assert shown == [("display_data", "[1] NaN"), ("execute_result", '[1] "\u00e9t\u00e9"')]


def test_display_functions_publish_rich_output(kernel):
    _, kc = kernel
    _, reply, msgs = run(kc, 'IRdisplay::display_html("<b>bold</b>"); IRdisplay::display_markdown("*md*")')
    assert reply["content"]["status"] == "ok"
    assert [m["content"]["data"] for m in msgs] == [{"text/html": "<b>bold</b>"},
                                                    {"text/markdown": "*md*"}]


def test_invalid_utf8_from_r_still_gets_its_output_and_reply(kernel):
    _, kc = kernel
    _, reply, msgs = run(kc, 'x <- "caf\\xe9"; cat(x, "\\n"); x')
    assert reply["content"]["status"] == "ok"
    assert text_of(msgs, "stdout") == "caf\ufffd \n"
    assert msgs[-1]["content"]["data"]["text/plain"].startswith('[1] "caf')
    _, reply, _ = run(kc, 'stop("bad \\xff byte")')
    assert reply["content"]["status"] == "error"
    assert reply["content"]["evalue"] in ("bad \ufffd byte", "bad <ff> byte")


def test_queued_executes_after_an_error_are_aborted(kernel):
    _, kc = kernel
    failing = kc.execute("Sys.sleep(0.5); stop('first fails')")
    queued = [kc.execute("cat('must not run\\n')") for _ in range(2)]
    assert reply_to(kc, failing)["content"]["status"] == "error"
    for msg_id in queued:
        assert reply_to(kc, msg_id)["content"]["status"] == "aborted"
    _, reply, msgs = run(kc, "cat('runs again\\n')")
    assert reply["content"]["status"] == "ok"
    assert text_of(msgs, "stdout") == "runs again\n"

    # stop_on_error = FALSE lets the queue run
    failing = kc.execute("Sys.sleep(0.5); stop('x')", stop_on_error=False)
    following = kc.execute("cat('still runs\\n')")
    assert reply_to(kc, failing)["content"]["status"] == "error"
    assert reply_to(kc, following)["content"]["status"] == "ok"


def test_execute_options_silent_history_and_user_expressions(kernel):
    _, kc = kernel
    _, reply, msgs = run(kc, "a <- 6; cat('quiet\\n'); a", silent=True)
    assert reply["content"]["status"] == "ok"
    assert msgs == []
    _, reply, _ = run(kc, "b <- a * 7", user_expressions={"value": "b", "broken": "stop('no')"})
    count = reply["content"]["execution_count"]
    exprs = reply["content"]["user_expressions"]
    assert exprs["value"]["status"] == "ok"
    assert exprs["value"]["data"]["text/plain"] == "[1] 42"
    assert exprs["broken"]["status"] == "error" and exprs["broken"]["evalue"] == "no"
    _, reply, _ = run(kc, "b", store_history=False)
    assert reply["content"]["execution_count"] == count
    _, reply, _ = run(kc, "b")
    assert reply["content"]["execution_count"] == count + 1


def test_input_functions_fail_clearly_instead_of_waiting(kernel):
    _, kc = kernel
    for code in ('readline("Your name? ")', 'menu(c("a", "b"))', 'utils::askYesNo("Sure?")'):
        _, reply, msgs = run(kc, code, timeout=20, allow_stdin=False)
        assert reply["content"]["status"] == "error", code
        assert "does not accept input" in reply["content"]["evalue"], code
        # the traceback ends at the user's call, not inside the kernel
        assert not any("read_input_line" in line for line in reply["content"]["traceback"]), code


def test_output_is_live_while_a_loop_runs(kernel, tmp_path):
    _, kc = kernel
    # The loop goes on until the test has seen its first line: that line came
    # while the cell was running.
    go_on = (tmp_path / "seen").as_posix()
    msg_id = kc.execute('cat("tick 1 \\n"); while (!file.exists("%s")) Sys.sleep(0.02); '
                        'cat("tick 2 \\n")' % go_on)
    text = ""
    while "\n" not in text:
        msg = kc.get_iopub_msg(timeout=TIMEOUT)
        if msg["parent_header"].get("msg_id") == msg_id and msg["msg_type"] == "stream":
            text += msg["content"]["text"]
    assert text == "tick 1 \n"
    open(go_on, "w").close()
    reply = reply_to(kc, msg_id)
    assert reply["content"]["status"] == "ok"


def test_heartbeat_is_answered_during_a_long_computation(kernel, tmp_path):
    km, kc = kernel
    # R computes until the test has had its beats.
    go_on = (tmp_path / "beaten").as_posix()
    msg_id = kc.execute('n <- 0; while (!file.exists("%s")) n <- n + 1; n' % go_on)
    ctx = zmq.Context.instance()
    hb = ctx.socket(zmq.REQ)
    hb.linger = 0
    hb.connect(f"{km.transport}://{km.ip}:{km.hb_port}")
    try:
        for _ in range(10):
            hb.send(b"ping")
            assert hb.poll(30000), "heartbeat not answered while R computes"
            assert hb.recv() == b"ping"
    finally:
        hb.close()
    open(go_on, "w").close()
    reply = reply_to(kc, msg_id)
    assert reply["content"]["status"] == "ok"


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
    _, reply, msgs = run(kc, "cat('alive\\n')")
    assert reply["content"]["status"] == "ok"
    assert text_of(msgs, "stdout") == "alive\n"
    assert km.is_alive()


def test_malformed_and_unknown_requests_get_error_replies(kernel):
    km, kc = kernel
    session = kc.session
    cases = [
        ("execute_request", {"code": 5}),
        ("complete_request", {"cursor_pos": "x"}),
        ("history_request", {"hist_access_type": "sideways"}),
        ("no_such_request", {}),
    ]
    for msg_type, content in cases:
        msg = session.msg(msg_type, content)
        kc.shell_channel.send(msg)
        reply = reply_to(kc, msg["header"]["msg_id"], timeout=20)
        if msg_type == "complete_request":
            assert reply["content"]["status"] == "ok"   # a bad cursor means the end
        else:
            assert reply["content"]["status"] == "error", msg_type
    # a message with a bad signature is dropped; the next one is served
    raw = kc.shell_channel.socket
    raw.send_multipart([b"<IDS|MSG>", b"0" * 64, b"{}", b"{}", b"{}", b"{}"])
    _, reply, _ = run(kc, "1")
    assert reply["content"]["status"] == "ok"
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
    _, reply, _ = run(kc, "1")   # still serving after a comm for no target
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
        deadline = time.monotonic() + 60
        while os.path.exists("/proc/%d" % pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert not os.path.exists("/proc/%d" % pid)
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
    _, reply, msgs = run(kc, "cat('fine\\n')")
    assert text_of(msgs, "stdout") == "fine\n"


def test_connections_dropped_at_once_do_not_stop_the_output(kernel):
    import socket

    _, kc = kernel
    _, _, msgs = run(kc, "r <- CorvaneKernel:::kernel_state$streams$request; "
                         "cat(r$stream_out_port, r$stream_err_port)")
    ports = [int(p) for p in text_of(msgs, "stdout").split()]
    for port in ports:
        for _ in range(50):
            with socket.create_connection(("127.0.0.1", port)):
                pass
    for _ in range(3):
        started = time.monotonic()
        _, reply, msgs = run(kc, 'cat("out\\n"); message("err")', timeout=20)
        assert time.monotonic() - started < 3
        assert (text_of(msgs, "stdout"), text_of(msgs, "stderr")) == ("out\n", "err\n")


def test_busy_and_input_come_before_a_cells_output(kernel):
    _, kc = kernel
    for i in range(100):
        msg_id = kc.execute(f'cat("{i}\\n")')
        kinds = []
        while True:
            msg = kc.get_iopub_msg(timeout=TIMEOUT)
            if msg["parent_header"].get("msg_id") != msg_id:
                continue
            kinds.append(msg["msg_type"] if msg["msg_type"] != "status"
                         else msg["content"]["execution_state"])
            if kinds[-1] == "idle":
                break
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
