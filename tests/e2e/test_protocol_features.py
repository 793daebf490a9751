"""kernel_info says what the kernel implements, and the kernel answers what
it says; the requests of subshells, which it does not have, are logged and
left unanswered, and a shell message naming a subshell runs on the one shell."""
import json
import time

import pytest
import zmq

from conftest import TIMEOUT, reply_to
from raw_peer import KernelProcess, Peer, parent_id

SUBSHELL_REQUESTS = [("create_subshell_request", {}),
                     ("delete_subshell_request", {"subshell_id": "s1"}),
                     ("list_subshell_request", {})]


@pytest.fixture(scope="module")
def peer():
    kernel = KernelProcess()
    peer = Peer(kernel)
    try:
        first = peer.request("kernel_info_request", {})
        peer.collect([first], timeout=120)
        yield peer
    finally:
        peer.close()
        kernel.stop()


def test_kernel_info_lists_only_features_the_kernel_serves(kernel):
    km, kc = kernel
    content = reply_to(kc, kc.kernel_info())["content"]
    assert content["protocol_version"] == "5.5"
    features = content["supported_features"]
    assert isinstance(features, list)
    assert "kernel subshells" not in features
    if "debugger" in features:
        msg = kc.session.msg("debug_request", {"type": "request", "seq": 1, "command": "initialize",
                                               "arguments": {"adapterID": "corvane"}})
        kc.control_channel.send(msg)
        assert reply_to(kc, msg["header"]["msg_id"], channel="control")["content"]["success"]
    if "iopub_welcome" in features:
        ctx = zmq.Context.instance()
        sub = ctx.socket(zmq.SUB)
        sub.setsockopt(zmq.SUBSCRIBE, b"")
        sub.connect("tcp://%s:%d" % (km.ip, km.iopub_port))
        try:
            assert sub.poll(TIMEOUT * 1000), "no welcome"
            frames = sub.recv_multipart()
            header = json.loads(frames[frames.index(b"<IDS|MSG>") + 2])
            assert header["msg_type"] == "iopub_welcome"
        finally:
            sub.close(linger=0)


def test_subshell_requests_get_no_reply_and_the_kernel_goes_on(peer):
    ids = []
    for msg_type, content in SUBSHELL_REQUESTS:
        ids.append(peer.request(msg_type, content, socket=peer.control))
    # control requests are served in order on one thread: any reply to the
    # subshell requests would have come before this one
    ping = peer.request("kernel_info_request", {}, socket=peer.control)
    peer.collect([ping], socket=peer.control)
    assert not set(ids) & set(peer.replies)
    try:
        extra = peer.control.recv_multipart(zmq.NOBLOCK)
    except zmq.Again:
        extra = None
    assert extra is None, extra
    console = peer.kernel.console()
    deadline = time.monotonic() + TIMEOUT
    while b"list_subshell_request not answered" not in console:
        assert time.monotonic() < deadline, console[-2000:]
        time.sleep(0.1)
        console = peer.kernel.console()
    for msg_type, _ in SUBSHELL_REQUESTS:
        assert (msg_type + " not answered: this kernel has no subshells").encode() in console


def test_a_shell_message_naming_an_unknown_subshell_runs_on_the_one_shell(peer):
    header = peer.header("execute_request", subshell_id="no-such-subshell")
    content = {"code": "cat(1 + 1)", "silent": False, "store_history": False,
               "user_expressions": {}, "allow_stdin": False, "stop_on_error": True}
    parts = [json.dumps(header).encode(), b"{}", b"{}", json.dumps(content).encode()]
    _, frames = peer.frames("execute_request", content, header=header, parts=parts)
    peer.shell.send_multipart(frames)
    reply = peer.collect([header["msg_id"]])[header["msg_id"]]
    assert reply["content"]["status"] == "ok"
    peer.wait_idle(header["msg_id"])
    out = "".join(m["content"]["text"] for m in peer.iopub_msgs
                  if m["header"]["msg_type"] == "stream" and parent_id(m) == header["msg_id"])
    assert out == "2"
