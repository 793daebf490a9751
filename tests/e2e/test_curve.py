"""With CurveZMQ keys in the connection file every socket of the kernel is a
curve server: a client that has the kernel's public key works on all five,
a plain client's handshake fails and it gets nothing; the keys are never
printed."""
import json
import os
import subprocess
import time

import pytest
import zmq
from zmq.utils.monitor import recv_monitor_message

from conftest import TIMEOUT
from raw_peer import CHANNEL_PORTS, Registration, kernel_argv

pytestmark = pytest.mark.skipif(not zmq.has("curve"), reason="libzmq without CurveZMQ")


@pytest.fixture(scope="module")
def curve_kernel(tmp_path_factory):
    public, secret = zmq.curve_keypair()
    work = tmp_path_factory.mktemp("curve")
    # ports 0, written back by the kernel: nothing can take them first
    info = {name: 0 for name in CHANNEL_PORTS}
    info.update(ip="127.0.0.1", transport="tcp", key="curve-signing-key",
                signature_scheme="hmac-sha256", kernel_name="corvane",
                curve_publickey=public.decode(), curve_secretkey=secret.decode())
    path = work / "kernel.json"
    path.write_text(json.dumps(info))
    log = work / "stderr.txt"
    with open(log, "wb") as err:
        proc = subprocess.Popen([a.replace("{connection_file}", str(path)) for a in kernel_argv()],
                                stdout=err, stderr=err, stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + TIMEOUT
    while not all(json.loads(path.read_text())[name] for name in CHANNEL_PORTS):
        assert proc.poll() is None, log.read_text()[-2000:]
        assert time.monotonic() < deadline, "the kernel never bound"
        time.sleep(0.1)   # polling the file the kernel writes, not an ordering
    try:
        yield json.loads(path.read_text()), public, proc, log
    finally:
        proc.terminate()
        proc.wait(TIMEOUT)


def endpoint(info, name):
    return "tcp://127.0.0.1:%d" % info[name]


def curve_client(ctx, kind, server_public):
    socket = ctx.socket(kind)
    public, secret = zmq.curve_keypair()
    socket.curve_serverkey = server_public
    socket.curve_publickey = public
    socket.curve_secretkey = secret
    socket.setsockopt(zmq.LINGER, 0)
    return socket


def test_a_curve_client_works_on_all_five_sockets(curve_kernel):
    from jupyter_client.session import Session

    info, public, _, _ = curve_kernel
    session = Session(key=info["key"].encode())
    ctx = zmq.Context()
    try:
        shell = curve_client(ctx, zmq.DEALER, public)
        control = curve_client(ctx, zmq.DEALER, public)
        stdin = curve_client(ctx, zmq.DEALER, public)
        iopub = curve_client(ctx, zmq.SUB, public)
        hb = curve_client(ctx, zmq.REQ, public)
        iopub.setsockopt(zmq.SUBSCRIBE, b"")
        shell.setsockopt(zmq.IDENTITY, b"curve-client")
        stdin.setsockopt(zmq.IDENTITY, b"curve-client")
        for socket, name in [(shell, "shell_port"), (control, "control_port"), (stdin, "stdin_port"),
                             (iopub, "iopub_port"), (hb, "hb_port")]:
            socket.connect(endpoint(info, name))

        hb.send(b"ping")
        assert hb.poll(TIMEOUT * 1000) and hb.recv() == b"ping"

        session.send(control, "kernel_info_request", {})
        assert control.poll(TIMEOUT * 1000)
        _, reply = session.feed_identities(control.recv_multipart())
        assert session.deserialize(reply)["content"]["status"] == "ok"

        # a cell that asks for input: shell, iopub and stdin in one exchange
        msg = session.send(shell, "execute_request", {
            "code": 'answer <- readline("name? "); cat("hello", answer)', "silent": False,
            "store_history": False, "user_expressions": {}, "allow_stdin": True,
            "stop_on_error": True})
        assert stdin.poll(TIMEOUT * 1000), "no input request"
        _, request = session.feed_identities(stdin.recv_multipart())
        request = session.deserialize(request)
        assert request["content"]["prompt"] == "name? "
        session.send(stdin, "input_reply", {"value": "curve"}, parent=request)
        assert shell.poll(TIMEOUT * 1000)
        _, reply = session.feed_identities(shell.recv_multipart())
        assert session.deserialize(reply)["content"]["status"] == "ok"
        deadline = time.monotonic() + TIMEOUT
        out = ""
        while "hello curve" not in out:
            assert iopub.poll(max(0, deadline - time.monotonic()) * 1000), out
            _, frames = session.feed_identities(iopub.recv_multipart())
            m = session.deserialize(frames)
            if m["msg_type"] == "stream" and m["parent_header"].get("msg_id") == msg["header"]["msg_id"]:
                out += m["content"]["text"]
    finally:
        ctx.destroy(linger=0)


@pytest.mark.parametrize("name", CHANNEL_PORTS)
def test_a_plain_client_fails_the_handshake(curve_kernel, name):
    info, _, _, _ = curve_kernel
    ctx = zmq.Context()
    try:
        kind = {"iopub_port": zmq.SUB, "hb_port": zmq.REQ}.get(name, zmq.DEALER)
        plain = ctx.socket(kind)
        plain.setsockopt(zmq.LINGER, 0)
        monitor = plain.get_monitor_socket(zmq.EVENT_HANDSHAKE_FAILED_PROTOCOL |
                                           zmq.EVENT_HANDSHAKE_FAILED_NO_DETAIL |
                                           zmq.EVENT_HANDSHAKE_SUCCEEDED)
        plain.connect(endpoint(info, name))
        assert monitor.poll(TIMEOUT * 1000), "no handshake event"
        event = recv_monitor_message(monitor)["event"]
        assert event in (zmq.EVENT_HANDSHAKE_FAILED_PROTOCOL, zmq.EVENT_HANDSHAKE_FAILED_NO_DETAIL)
        plain.disable_monitor()
        monitor.close(linger=0)
    finally:
        ctx.destroy(linger=0)


def test_the_keys_are_never_printed(curve_kernel):
    info, public, _, log = curve_kernel
    text = log.read_text()
    assert info["curve_secretkey"] not in text and public.decode() not in text


def test_kernel_json_lists_curve_among_its_encryptions(tmp_path):
    # launchers read a list of schemes; a bare string would be read as none
    env = dict(os.environ, JUPYTER_DATA_DIR=str(tmp_path))
    subprocess.run(["Rscript", "-e", "CorvaneKernel::installspec(user = TRUE)"],
                   env=env, check=True, capture_output=True, timeout=TIMEOUT)
    with open(tmp_path / "kernels" / "corvane" / "kernel.json") as f:
        described = json.load(f)
    assert described["metadata"]["supported_encryption"] == ["curve"]
