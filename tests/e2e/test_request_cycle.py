"""The request cycle of the native library, driven by jupyter_client against
the minimal R loop in tests/fixtures/driver_kernel.R; live output and the
heartbeat while R computes also against the installed kernel."""
import pytest
import zmq
from jupyter_client.session import Session

from conftest import (assert_beats_while_busy, assert_output_is_live, execute, outputs_of, reply_to,
                      text_of, wait_for)


def every_message(kc, msg_id):
    """All iopub messages of the request, its busy and idle included."""
    return outputs_of(kc, msg_id, skip=(), with_idle=True)




def test_kernel_info_is_framed_by_busy_and_idle(driver_kernel):
    km, kc = driver_kernel
    msg_id = kc.kernel_info()
    reply = reply_to(kc, msg_id)
    assert reply["msg_type"] == "kernel_info_reply"
    assert reply["metadata"] == {}
    statuses = [m for m in every_message(kc, msg_id) if m["msg_type"] == "status"]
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


def test_output_arrives_live_and_named(either_kernel, gate):
    assert_output_is_live(either_kernel[1], gate)


def test_every_byte_is_published_before_idle(driver_kernel):
    km, kc = driver_kernel
    # Bulk output in a few large writes, then many small writes, repeatedly.
    _, reply, msgs = execute(kc, "for (i in 1:2) cat(strrep('x', 5e6), '\\n')")
    assert reply["content"]["status"] == "ok"
    assert len(text_of(msgs)) == 2 * (5_000_000 + 2)
    for n in range(150):
        _, _, msgs = execute(kc, "cat(sprintf('%%05d\\n', 1:%d), sep = '')" % (50 + n))
        expected = "".join("%05d\n" % i for i in range(1, 51 + n))
        assert text_of(msgs) == expected


def test_a_character_split_across_writes_arrives_whole(driver_kernel):
    km, kc = driver_kernel
    code = ("con <- getConnection(sink.number(type = 'output')); "
            "b <- charToRaw('\u00e9\u20ac'); "
            "writeBin(b[1], stdout()); flush(stdout()); Sys.sleep(0.2); "
            "writeBin(b[-1], stdout()); cat('\\n')")
    _, _, msgs = execute(kc, code)
    assert text_of(msgs) == "\u00e9\u20ac\n"


@pytest.mark.parametrize("frames", [[b"ping"], [b"ping", b"two"]], ids=["one frame", "two frames"])
def test_heartbeat_is_answered_while_r_computes(either_kernel, gate, frames):
    km, kc = either_kernel
    hb = zmq.Context.instance().socket(zmq.REQ)
    hb.linger = 0
    hb.connect("%s://%s:%d" % (km.transport, km.ip, km.hb_port))
    try:
        assert_beats_while_busy(kc, hb, gate, frames)
    finally:
        hb.close()


def test_shutdown_replies_stops_heartbeat_and_ends_the_process(driver_kernel):
    km, kc = driver_kernel
    msg_id = kc.shutdown()
    reply = reply_to(kc, msg_id, channel="control")
    assert reply["msg_type"] == "shutdown_reply"
    # The process ends, and its heartbeat with it.
    wait_for(lambda: not km.is_alive(), "the kernel outlived its shutdown reply")
