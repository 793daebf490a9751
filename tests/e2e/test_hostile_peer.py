"""A peer that sends the kernel everything it should not: bad and missing
signatures, truncated and delimiter-less messages, 100 MB frames, invalid
UTF-8, deep nesting, oversized comm ids, unknown types and a flood. After each,
the kernel must answer heartbeats and the next valid request, must not have
lost the reply to a request sent before, and every "busy" it published must
have been followed by its "idle". The signing key must never be printed."""
import json
import time

import pytest
import zmq

from raw_peer import DELIMITER, KernelProcess, Peer, parent_id

MB = 1000 * 1000


@pytest.fixture(scope="module")
def kernel():
    k = KernelProcess()
    peer = Peer(k)
    try:
        first = peer.request("kernel_info_request", {})
        peer.collect([first], timeout=120)
        yield k, peer
    finally:
        peer.close()
        k.stop()


def signed(peer, msg_type, content_text, header=None):
    header = header if header is not None else json.dumps(peer.header(msg_type)).encode()
    parts = [header, b"{}", b"{}", content_text]
    return [DELIMITER, peer.sign(parts)] + parts


def valid_parts(peer, msg_type="kernel_info_request"):
    return [json.dumps(peer.header(msg_type)).encode(), b"{}", b"{}", b"{}"]


def nested(depth):
    return ('{"code":"1","x":' + "[" * depth + "]" * depth + "}").encode()


def nested_objects(depth):
    return ('{"code":"1","x":' + '{"a":' * depth + "1" + "}" * depth + "}").encode()


# Each case returns the list of multipart messages to send on shell.
CASES = {
    "bad signature": lambda p: [[DELIMITER, b"0" * 64] + valid_parts(p)],
    "uppercase signature": lambda p: [[DELIMITER, p.sign(parts).upper()] + parts
                                      for parts in [valid_parts(p)]],
    "signature with a newline": lambda p: [[DELIMITER, p.sign(parts) + b"\n"] + parts
                                           for parts in [valid_parts(p)]],
    "missing signature": lambda p: [[DELIMITER] + valid_parts(p)],
    "empty signature": lambda p: [[DELIMITER, b""] + valid_parts(p)],
    "truncated": lambda p: [[DELIMITER], [DELIMITER, b"0" * 64],
                            [DELIMITER, p.sign(valid_parts(p)[:3])] + valid_parts(p)[:3],
                            [b"id-only"]],
    "no delimiter": lambda p: [[p.sign(valid_parts(p))] + valid_parts(p)],
    "empty frames": lambda p: [[b""], [b"", b"", b"", b"", b"", b""]],
    "frames after the content": lambda p: [signed(p, "kernel_info_request", b"{}") + [b"buf"] * 50],
    "100 MB unsigned frame": lambda p: [[DELIMITER, b"0" * 64] + valid_parts(p)[:3] + [b"x" * (100 * MB)]],
    "100 MB identity": lambda p: [[b"i" * (100 * MB), DELIMITER, b"0" * 64] + valid_parts(p)],
    "100 MB signed string": lambda p: [signed(p, "hostile_request",
                                              b'{"pad":"' + b"x" * (100 * MB) + b'"}')],
    "invalid UTF-8": lambda p: [signed(p, "execute_request", b'{"code":"\xff\xfe"}'),
                                signed(p, "execute_request", b'{"code":"\\ud800"}'),
                                signed(p, "kernel_info_request", b"{}",
                                       header=b'{"msg_type":"kernel_info_request","username":"\xc3(",'
                                              b'"msg_id":"x","session":"s"}'),
                                [b"\xff\xfe\xfd", DELIMITER, b"0" * 64] + valid_parts(p)],
    "deeply nested JSON": lambda p: [signed(p, "execute_request", nested(100000)),
                                     signed(p, "execute_request", nested(9000)),
                                     signed(p, "execute_request", nested_objects(5000)),
                                     signed(p, "execute_request", nested(900))],
    "comm id of 1000 characters": lambda p: [
        signed(p, "comm_open", json.dumps({"comm_id": "c" * 1000, "target_name": "t",
                                           "data": {}}).encode()),
        signed(p, "comm_msg", json.dumps({"comm_id": "c" * 1000, "data": {}}).encode()),
        signed(p, "comm_close", json.dumps({"comm_id": "c" * 1000, "data": {}}).encode()),
        signed(p, "comm_info_request", json.dumps({"target_name": "t" * 1000}).encode())],
    "unknown message types": lambda p: [
        signed(p, "no_such_request", b"{}"),
        signed(p, "", b"{}", header=json.dumps({"msg_id": "m", "session": "s", "username": "u"}).encode()),
        signed(p, "", b"{}", header=b'{"msg_type":5,"msg_id":"n","session":"s","username":"u"}'),
        signed(p, "", b"{}", header=b"[]"),
        signed(p, "", b"{}", header=b'"header"'),
        signed(p, "execute_request", b"[1,2,3]"),
        signed(p, "execute_request", b'{"code":5}')],
}


def assert_alive(kernel, peer, before, hostile_ids=()):
    k, _ = kernel
    after = peer.execute('cat("after\\n")')
    replies = peer.collect([before, after], timeout=300)
    assert peer.order == [before, after]
    assert replies[before]["content"]["status"] == "ok"
    assert replies[after]["content"]["status"] == "ok"
    assert peer.heartbeat(), "no heartbeat"
    peer.wait_idle(after)
    assert k.proc.poll() is None, "the kernel exited"
    check_status_balance(peer)
    return replies


def check_status_balance(peer):
    """Every busy is followed by its idle, and the peer's outputs arrived."""
    busy, idle = [], []
    for m in peer.iopub_msgs:
        if m["header"]["msg_type"] == "status":
            parent = parent_id(m)
            (busy if m["content"]["execution_state"] == "busy" else idle).append(parent)
    unmatched = [b for b in busy if b not in idle]
    assert not unmatched, "busy without idle for %d requests: %s" % (len(unmatched), unmatched[:3])


@pytest.mark.parametrize("case", list(CASES))
def test_kernel_survives(kernel, case):
    _, peer = kernel
    peer.iopub_msgs.clear()
    peer.forget_replies()
    before = peer.execute('cat("before\\n"); 1')
    for frames in CASES[case](peer):
        peer.shell.send_multipart(frames, copy=len(frames[-1]) < MB)
    assert_alive(kernel, peer, before)
    out = "".join(m["content"]["text"] for m in peer.iopub_msgs
                  if m["header"]["msg_type"] == "stream" and m["content"]["name"] == "stdout")
    assert "before\n" in out and "after\n" in out


@pytest.mark.parametrize("content, reason", [
    (b'{"code":"\xff\xfe"}', "its content is not valid JSON"),
    (b'{"code":"\\ud800"}', "its content is not valid JSON"),
    (b'{"code":"1\\u0000; stop(\'cut\')"}', "a string holds a NUL character"),
], ids=["invalid UTF-8", "lone surrogate", "NUL in code"])
def test_a_request_that_cannot_be_decoded_gets_an_error_reply(kernel, content, reason):
    """The sender of a request the kernel cannot read is told why, with its
    busy and idle, instead of waiting for ever; the kernel says so in its log."""
    k, peer = kernel
    peer.iopub_msgs.clear()
    header = peer.header("execute_request")
    peer.shell.send_multipart(signed(peer, "execute_request", content,
                                     header=json.dumps(header).encode()))
    reply = peer.collect([header["msg_id"]])[header["msg_id"]]
    assert reply["header"]["msg_type"] == "execute_reply"
    assert reply["content"]["status"] == "error"
    assert reason in reply["content"]["evalue"], reply["content"]
    peer.wait_idle(header["msg_id"])
    states = [m["content"]["execution_state"] for m in peer.iopub_msgs
              if m["header"]["msg_type"] == "status" and parent_id(m) == header["msg_id"]]
    assert states == ["busy", "idle"]
    # nothing of the cell ran: the code before the NUL did not run short
    assert not [m for m in peer.iopub_msgs
                if parent_id(m) == header["msg_id"] and m["header"]["msg_type"] == "error"
                and "cut" in json.dumps(m["content"])]
    deadline = time.monotonic() + 60
    while reason.encode() not in k.console():
        assert time.monotonic() < deadline, "no log line: %r" % k.console()[-2000:]
        time.sleep(0.1)
    assert_alive(kernel, peer, peer.execute("1"))


def test_hostile_control_channel(kernel):
    _, peer = kernel
    peer.forget_replies()
    before = peer.execute('cat("before\\n"); 1')
    for frames in [[DELIMITER, b"0" * 64] + valid_parts(peer), [DELIMITER], [b"x"] * 3]:
        peer.control.send_multipart(frames)
    ping = peer.request("kernel_info_request", {}, socket=peer.control)
    assert peer.collect([ping], socket=peer.control)[ping]["content"]["status"] == "ok"
    assert_alive(kernel, peer, before)


def test_invalid_utf8_output_becomes_replacement_characters(kernel):
    _, peer = kernel
    peer.iopub_msgs.clear()
    msg_id = peer.execute('cat(rawToChar(as.raw(c(0x61, 0xff, 0xfe, 0x62, 0x0a))))')
    assert peer.collect([msg_id])[msg_id]["content"]["status"] == "ok"
    peer.wait_idle(msg_id)
    out = "".join(m["content"]["text"] for m in peer.iopub_msgs
                  if m["header"]["msg_type"] == "stream" and parent_id(m) == msg_id)
    assert out.startswith("a") and out.endswith("b\n") and "\ufffd" in out


def test_flood_of_unread_requests(kernel):
    """10,000 requests, and not one reply read until the kernel has answered
    them all (its last idle): every reply is still delivered, in order."""
    _, peer = kernel
    peer.iopub_msgs.clear()
    peer.forget_replies()
    slow = peer.ctx.socket(zmq.DEALER)
    # As little room on the reading side as there can be.
    slow.setsockopt(zmq.RCVHWM, 1)
    slow.setsockopt(zmq.RCVBUF, 4096)
    slow.connect(peer.kernel.endpoint("shell"))
    before = peer.execute('cat("before\\n"); 1', socket=slow)
    ids = [peer.request("kernel_info_request", {}, socket=slow) for _ in range(10000)]
    peer.wait_idle(ids[-1], timeout=600)
    replies = peer.collect([before] + ids, socket=slow, timeout=120)
    assert peer.order == [before] + ids
    assert all(replies[i]["content"]["status"] == "ok" for i in ids)
    slow.close(linger=0)
    assert_alive(kernel, peer, peer.execute("2"))


def test_the_key_is_never_printed(kernel):
    """Runs last in this module: the console after every hostile case."""
    k, _ = kernel
    console = k.console()
    assert k.key.encode() not in console
    assert k.key[:16].encode() not in console
