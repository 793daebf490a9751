"""Kernels started the way a launcher for many users starts them: on a
registration file, each binds where the system has room and says where, so
none is lost to a port another process took first; and on a classic file
with ports 0, the ports the kernel bound are written back to it."""
import json
import os
import subprocess
import time

import zmq

from conftest import TIMEOUT
from raw_peer import CHANNEL_PORTS, KernelProcess, Peer, Registration, kernel_argv

MANY = int(os.environ.get("CORVANE_REGISTRATION_KERNELS", "50"))


def test_many_kernels_started_at_once_all_register_and_serve():
    kernels = [KernelProcess() for _ in range(MANY)]
    try:
        poller = zmq.Poller()
        waiting = {}
        for k in kernels:
            poller.register(k.registration.socket, zmq.POLLIN)
            waiting[k.registration.socket] = k
        # whichever kernel is ready first is answered first: none waits on
        # a slower one for its acknowledgement
        deadline = time.monotonic() + 10 * TIMEOUT
        while waiting:
            assert time.monotonic() < deadline, "%d kernels never registered" % len(waiting)
            for socket, _ in poller.poll(1000):
                k = waiting.pop(socket)
                poller.unregister(socket)
                k.register(timeout=TIMEOUT)
            for k in waiting.values():
                assert k.proc.poll() is None, "a kernel ended: %r" % k.console()[-2000:]
        for k in kernels:
            ports = [k.info[name] for name in CHANNEL_PORTS]
            assert len(set(ports)) == 5 and all(p > 0 for p in ports), k.info
        peers = [Peer(k) for k in kernels]
        try:
            ids = [p.execute("cat(Sys.getpid())") for p in peers]
            for p, msg_id in zip(peers, ids):
                assert p.collect([msg_id], timeout=10 * TIMEOUT)[msg_id]["content"]["status"] == "ok"
                p.wait_idle(msg_id, timeout=10 * TIMEOUT)
                out = "".join(m["content"]["text"] for m in p.iopub_msgs
                              if m["header"]["msg_type"] == "stream")
                assert out == str(p.kernel.proc.pid), out
        finally:
            for p in peers:
                p.close()
        for k in kernels:
            console = k.console()
            assert b"cannot bind" not in console, console[-2000:]
            assert b"listening on the ports the system chose: shell %d" % k.info["shell_port"] in console
            assert k.key.encode() not in console
    finally:
        for k in kernels:
            k.stop()


def test_a_refused_registration_ends_the_kernel_saying_so(tmp_path):
    registration = Registration("a-key-for-the-refusal")
    path = tmp_path / "registration.json"
    path.write_text(json.dumps(registration.file_content))
    argv = [a.replace("{connection_file}", str(path)) for a in kernel_argv()]
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL)
    try:
        header, content = registration.receive(TIMEOUT, alive=lambda: proc.poll() is None)
        assert sorted(content) == sorted(CHANNEL_PORTS)
        registration.answer(header, {"status": "error", "error": "no room for this kernel"})
        _, err = proc.communicate(timeout=TIMEOUT)
    finally:
        registration.close()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode != 0
    assert ("the launcher refused the registration on tcp://127.0.0.1:%d: no room for this kernel"
            % registration.port) in err.decode(), err.decode()[-2000:]


def test_ports_0_in_a_classic_file_are_bound_and_written_back(tmp_path):
    from jupyter_client.blocking import BlockingKernelClient

    path = tmp_path / "kernel.json"
    info = {name: 0 for name in CHANNEL_PORTS}
    info.update(ip="127.0.0.1", transport="tcp", key="a-key-for-ports-0",
                signature_scheme="hmac-sha256", kernel_name="corvane")
    path.write_text(json.dumps(info))
    os.chmod(path, 0o600)
    argv = [a.replace("{connection_file}", str(path)) for a in kernel_argv()]
    err_path = tmp_path / "stderr.txt"
    with open(err_path, "wb") as err:
        proc = subprocess.Popen(argv, stdout=err, stderr=err, stdin=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + TIMEOUT
        while True:
            written = json.loads(path.read_text())
            if all(written[name] > 0 for name in CHANNEL_PORTS):
                break
            assert proc.poll() is None, err_path.read_text()[-2000:]
            assert time.monotonic() < deadline, "the ports were never written back"
            time.sleep(0.1)   # polling the file the kernel writes, not an ordering
        assert written["key"] == info["key"] and written["kernel_name"] == "corvane"
        assert os.stat(path).st_mode & 0o077 == 0
        kc = BlockingKernelClient()
        kc.load_connection_file(str(path))
        kc.start_channels()
        try:
            kc.wait_for_ready(timeout=TIMEOUT)
            reply = kc.execute_interactive("1 + 1", timeout=TIMEOUT)
            assert reply["content"]["status"] == "ok"
        finally:
            kc.stop_channels()
        assert "listening on the ports the system chose: shell %d" % written["shell_port"] \
            in err_path.read_text()
    finally:
        proc.terminate()
        proc.wait(TIMEOUT)
