"""The request cycle of the native library, driven by jupyter_client against
the minimal R loop in tests/fixtures/driver_kernel.R."""
import time

import pytest

import zmq
from jupyter_client.session import Session


def iopub_until_idle(kc, msg_id, timeout=60):
    """Every iopub message with `msg_id` as parent, up to and including idle."""
    got = []
    deadline = time.time() + timeout
    while time.time() < deadline:
        msg = kc.get_iopub_msg(timeout=deadline - time.time())
        if msg["parent_header"].get("msg_id") != msg_id:
            continue
        got.append(msg)
        if msg["msg_type"] == "status" and msg["content"]["execution_state"] == "idle":
            return got
    raise AssertionError("no idle for %s" % msg_id)


def stream_text(msgs, name="stdout"):
    return "".join(m["content"]["text"] for m in msgs
                   if m["msg_type"] == "stream" and m["content"]["name"] == name)


def execute(kc, code, timeout=60):
    msg_id = kc.execute(code)
    reply = kc.get_shell_msg(timeout=timeout)
    assert reply["parent_header"]["msg_id"] == msg_id
    return reply, iopub_until_idle(kc, msg_id, timeout)


def test_kernel_info_is_framed_by_busy_and_idle(driver_kernel):
    km, kc = driver_kernel
    msg_id = kc.kernel_info()
    reply = kc.get_shell_msg(timeout=10)
    assert reply["msg_type"] == "kernel_info_reply"
    assert reply["parent_header"]["msg_id"] == msg_id
    assert reply["metadata"] == {}
    statuses = [m for m in iopub_until_idle(kc, msg_id) if m["msg_type"] == "status"]
    assert [m["content"]["execution_state"] for m in statuses] == ["busy", "idle"]
    assert all(m["parent_header"]["msg_type"] == "kernel_info_request" for m in statuses)


def test_a_bad_signature_is_refused_and_the_next_request_served(driver_kernel):
    km, kc = driver_kernel
    forged = Session(key=b"not-the-kernel-key")
    ctx = zmq.Context.instance()
    shell = ctx.socket(zmq.DEALER)
    shell.connect("tcp://127.0.0.1:%d" % km.shell_port)
    try:
        forged.send(shell, forged.msg("kernel_info_request"))
        genuine = km.session
        msg = genuine.msg("kernel_info_request")
        genuine.send(shell, msg)
        assert shell.poll(10000)
        _, reply = genuine.feed_identities(shell.recv_multipart())
        reply = genuine.deserialize(reply)
        # The forged request got no answer: the first reply is the genuine one.
        assert reply["parent_header"]["msg_id"] == msg["header"]["msg_id"]
        assert reply["msg_type"] == "kernel_info_reply"
    finally:
        shell.close(0)


def test_output_arrives_live_and_named(driver_kernel, tmp_path):
    km, kc = driver_kernel
    # The cell goes on once the test has seen its first line.
    go_on = (tmp_path / "seen").as_posix()
    msg_id = kc.execute("cat('first\\n'); message('to stderr'); "
                        "while (!file.exists('%s')) Sys.sleep(0.02); cat('last\\n')" % go_on)
    seen = []
    deadline = time.time() + 20
    while not any(m["content"].get("name") == "stdout" for m in seen) and time.time() < deadline:
        msg = kc.get_iopub_msg(timeout=20)
        if msg["parent_header"].get("msg_id") == msg_id and msg["msg_type"] == "stream":
            seen.append(msg)
    # Standard output and standard error are separate channels with no order
    # between them; within each, order holds.
    assert stream_text(seen, "stdout") == "first\n"
    open(go_on, "w").close()
    rest = seen + iopub_until_idle(kc, msg_id)
    assert stream_text(rest, "stderr") == "to stderr\n"
    assert stream_text(rest, "stdout") == "first\nlast\n"


def test_every_byte_is_published_before_idle(driver_kernel):
    km, kc = driver_kernel
    # Bulk output in a few large writes, then many small writes, repeatedly.
    reply, msgs = execute(kc, "for (i in 1:2) cat(strrep('x', 5e6), '\\n')")
    assert reply["content"]["status"] == "ok"
    assert len(stream_text(msgs)) == 2 * (5_000_000 + 2)
    for n in range(150):
        _, msgs = execute(kc, "cat(sprintf('%%05d\\n', 1:%d), sep = '')" % (50 + n))
        expected = "".join("%05d\n" % i for i in range(1, 51 + n))
        assert stream_text(msgs) == expected


def test_a_character_split_across_writes_arrives_whole(driver_kernel):
    km, kc = driver_kernel
    code = ("con <- getConnection(sink.number(type = 'output')); "
            "b <- charToRaw('\u00e9\u20ac'); "
            "writeBin(b[1], stdout()); flush(stdout()); Sys.sleep(0.2); "
            "writeBin(b[-1], stdout()); cat('\\n')")
    _, msgs = execute(kc, code)
    assert stream_text(msgs) == "\u00e9\u20ac\n"


def test_heartbeat_is_answered_while_r_computes(driver_kernel, tmp_path):
    km, kc = driver_kernel
    ctx = zmq.Context.instance()
    hb = ctx.socket(zmq.REQ)
    hb.connect("tcp://127.0.0.1:%d" % km.hb_port)
    # R computes until the test has had its answers.
    go_on = (tmp_path / "answered").as_posix()
    try:
        msg_id = kc.execute("while (!file.exists('%s')) NULL" % go_on)
        for _ in range(5):
            hb.send_multipart([b"ping", b"two"])
            assert hb.poll(30000), "heartbeat not answered while busy"
            assert hb.recv_multipart() == [b"ping", b"two"]
        open(go_on, "w").close()
        iopub_until_idle(kc, msg_id)
    finally:
        hb.close(0)


def test_shutdown_replies_stops_heartbeat_and_ends_the_process(driver_kernel):
    km, kc = driver_kernel
    msg_id = kc.shutdown()
    reply = kc.get_control_msg(timeout=10)
    assert reply["msg_type"] == "shutdown_reply"
    assert reply["parent_header"]["msg_id"] == msg_id
    # The process ends, and its heartbeat with it.
    deadline = time.time() + 30
    while km.is_alive() and time.time() < deadline:
        time.sleep(0.1)
    assert not km.is_alive()
