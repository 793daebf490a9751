"""A Jupyter peer on raw ZeroMQ sockets: it can send any frames at all, and
reads the kernel's shell replies and iopub traffic without a client library
in between. Used by the hostile-peer and soak tests."""
import hashlib
import hmac
import json
import os
import shutil
import subprocess
import tempfile
import time
import uuid

import zmq

DELIMITER = b"<IDS|MSG>"
HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "..", "fixtures", "driver_kernel.R")


def parent_id(msg):
    """The msg_id of a message's parent; a hostile request may have had a
    header that is not an object, and the kernel echoes it."""
    parent = msg["parent_header"]
    return parent.get("msg_id") if isinstance(parent, dict) else None


def installed_kernel_argv():
    """The argv of the installed "corvane" kernel spec, or None."""
    from jupyter_client.kernelspec import KernelSpecManager, NoSuchKernel

    try:
        return KernelSpecManager().get_kernel_spec("corvane").argv
    except NoSuchKernel:
        return None


def kernel_argv():
    """The real kernel when its spec is installed, else the driver loop."""
    return installed_kernel_argv() or ["Rscript", "--vanilla", os.path.abspath(DRIVER),
                                       "{connection_file}"]


def listening_ports():
    """Local TCP ports in the LISTEN state on this machine."""
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "0A":
                        ports.add(int(fields[1].rsplit(":", 1)[1], 16))
        except OSError:
            pass
    return ports


CHANNEL_PORTS = ["shell_port", "iopub_port", "stdin_port", "control_port", "hb_port"]


class Registration:
    """The launcher's side of the registration handshake: a REP socket bound
    before the kernel starts (so no port can be lost to another process), the
    registration file naming it, and the one exchange."""

    def __init__(self, key, signature_scheme="hmac-sha256"):
        self.key = key.encode()
        self.digest = {"hmac-sha256": hashlib.sha256, "hmac-sha512": hashlib.sha512}[signature_scheme]
        self.ctx = zmq.Context.instance()
        self.socket = self.ctx.socket(zmq.REP)
        self.socket.setsockopt(zmq.LINGER, 0)
        self.port = self.socket.bind_to_random_port("tcp://127.0.0.1")
        self.file_content = {"transport": "tcp", "ip": "127.0.0.1", "key": key,
                             "signature_scheme": signature_scheme,
                             "registration_port": self.port, "kernel_name": "corvane"}

    def sign(self, parts):
        mac = hmac.new(self.key, digestmod=self.digest)
        for p in parts:
            mac.update(p)
        return mac.hexdigest().encode()

    def receive(self, timeout, alive=lambda: True):
        """The kernel's handshake request (header and content), verified."""
        deadline = time.monotonic() + timeout
        while not self.socket.poll(500):
            assert alive(), "the kernel exited before it registered"
            assert time.monotonic() < deadline, "the kernel never registered"
        frames = self.socket.recv_multipart()
        i = frames.index(DELIMITER)
        sig, parts = frames[i + 1], frames[i + 2:i + 6]
        assert hmac.compare_digest(sig, self.sign(parts)), "a registration with a bad signature"
        header, content = json.loads(parts[0]), json.loads(parts[3])
        assert header["msg_type"] == "handshake_request", header
        return header, content

    def answer(self, header, content=None):
        reply_header = {"msg_id": uuid.uuid4().hex, "msg_type": "handshake_reply",
                        "session": header.get("session", ""), "username": "launcher",
                        "date": "2026-01-01T00:00:00Z", "version": "5.5"}
        parts = [json.dumps(reply_header).encode(), json.dumps(header).encode(), b"{}",
                 json.dumps(content or {"status": "ok"}).encode()]
        self.socket.send_multipart([DELIMITER, self.sign(parts)] + parts)

    def close(self):
        self.socket.close(linger=0)


class KernelProcess:
    """A kernel in its own process, with its stdout and stderr kept in files.
    It is started on a registration file: it binds where the system has room
    and says where, so that no other process can take a port in between."""

    def __init__(self, argv=None, env=None):
        self.dir = tempfile.mkdtemp(prefix="corvane-peer-")
        self.key = uuid.uuid4().hex + "-" + os.urandom(8).hex()
        self.registration = Registration(self.key)
        self.info = dict(self.registration.file_content)
        self.connection_file = os.path.join(self.dir, "kernel.json")
        with open(self.connection_file, "w") as f:
            json.dump(self.info, f)
        argv = [a.replace("{connection_file}", self.connection_file) for a in (argv or kernel_argv())]
        self.stdout_path = os.path.join(self.dir, "stdout.txt")
        self.stderr_path = os.path.join(self.dir, "stderr.txt")
        self._out = open(self.stdout_path, "wb")
        self._err = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(argv, stdout=self._out, stderr=self._err,
                                     stdin=subprocess.DEVNULL,
                                     env=None if env is None else dict(os.environ, **env))

    def register(self, timeout=120):
        """Takes the kernel's registration and acknowledges it: from then on
        `info` holds the five ports. Once only."""
        if self.registration is None:
            return
        header, content = self.registration.receive(timeout, alive=lambda: self.proc.poll() is None)
        assert sorted(content) == sorted(CHANNEL_PORTS), content
        self.info.update({name: content[name] for name in CHANNEL_PORTS})
        self.registration.answer(header)
        self.registration.close()
        self.registration = None

    def wait_listening(self, timeout=120):
        """Blocks until the kernel listens on all five ports. Connecting
        earlier can join a peer's socket to itself: with nothing listening
        yet, a connect from an ephemeral port equal to the target port is a
        TCP self-connection, and every request then goes back to its sender."""
        self.register(timeout)
        ports = {self.info[name] for name in CHANNEL_PORTS}
        deadline = time.monotonic() + timeout
        while not ports <= listening_ports():
            assert self.proc.poll() is None, "the kernel exited: %r" % self.console()[-2000:]
            assert time.monotonic() < deadline, "the kernel does not listen on its ports"
            time.sleep(0.05)

    def endpoint(self, name):
        return "tcp://127.0.0.1:%d" % self.info[name + "_port"]

    def console(self):
        """Everything the kernel printed so far, stdout then stderr."""
        self._out.flush()
        self._err.flush()
        with open(self.stdout_path, "rb") as f1, open(self.stderr_path, "rb") as f2:
            return f1.read() + f2.read()

    def stop(self):
        if self.registration is not None:
            self.registration.close()
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._out.close()
        self._err.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Peer:
    def __init__(self, kernel, session=None):
        kernel.wait_listening()
        self.kernel = kernel
        self.key = kernel.key.encode()
        self.session = session or uuid.uuid4().hex
        self.ctx = zmq.Context()
        self.shell = self.ctx.socket(zmq.DEALER)
        self.shell.connect(kernel.endpoint("shell"))
        self.control = self.ctx.socket(zmq.DEALER)
        self.control.connect(kernel.endpoint("control"))
        self.iopub = self.ctx.socket(zmq.SUB)
        # The checks count every status message; none may be lost here.
        self.iopub.setsockopt(zmq.RCVHWM, 0)
        self.iopub.setsockopt(zmq.SUBSCRIBE, b"")
        self.iopub.connect(kernel.endpoint("iopub"))
        self.iopub_msgs = []
        self.replies = {}
        self.arrivals = []

    def close(self):
        self.ctx.destroy(linger=0)

    def sign(self, parts):
        mac = hmac.new(self.key, digestmod=hashlib.sha256)
        for p in parts:
            mac.update(p)
        return mac.hexdigest().encode()

    def header(self, msg_type, **extra):
        h = {"msg_id": uuid.uuid4().hex, "username": "peer", "session": self.session,
             "date": "2026-01-01T00:00:00Z", "msg_type": msg_type, "version": "5.2"}
        h.update(extra)
        return h

    def frames(self, msg_type, content, header=None, parts=None):
        """Signed frames of a request; `parts` overrides the four JSON texts."""
        header = header or self.header(msg_type)
        if parts is None:
            parts = [json.dumps(header).encode(), b"{}", b"{}", json.dumps(content).encode()]
        return header.get("msg_id") if isinstance(header, dict) else None, \
            [DELIMITER, self.sign(parts)] + parts

    def request(self, msg_type, content, socket=None):
        msg_id, frames = self.frames(msg_type, content)
        (socket or self.shell).send_multipart(frames)
        return msg_id

    def execute(self, code, socket=None):
        return self.request("execute_request", {
            "code": code, "silent": False, "store_history": False, "user_expressions": {},
            "allow_stdin": False, "stop_on_error": False}, socket)

    def parse(self, frames):
        i = frames.index(DELIMITER)
        sig, parts = frames[i + 1], frames[i + 2:i + 6]
        assert hmac.compare_digest(sig, self.sign(parts)), "kernel message with a bad signature"
        return {"header": json.loads(parts[0]), "parent_header": json.loads(parts[1]),
                "metadata": json.loads(parts[2]), "content": json.loads(parts[3])}

    def collect(self, wanted, socket=None, timeout=60):
        """Reads replies on `socket` (and iopub meanwhile) until one has come
        for every msg_id in `wanted`; returns them by msg_id. `self.order`
        is then the wanted ids in the order their replies arrived."""
        socket = socket or self.shell
        wanted = list(wanted)
        missing = set(wanted) - set(self.replies)
        poller = zmq.Poller()
        poller.register(socket, zmq.POLLIN)
        poller.register(self.iopub, zmq.POLLIN)
        deadline = time.monotonic() + timeout
        while missing:
            left = deadline - time.monotonic()
            assert left > 0, "no reply to %d of %d requests" % (len(missing), len(wanted))
            assert self.kernel.proc.poll() is None, \
                "the kernel exited (%s): " % self.kernel.proc.returncode + self.kernel.console().decode(errors="replace")[-2000:]
            ready = dict(poller.poll(min(left, 1) * 1000))
            if self.iopub in ready:
                self.drain_iopub()
            if socket in ready:
                while True:
                    try:
                        msg = self.parse(socket.recv_multipart(zmq.NOBLOCK))
                    except zmq.Again:
                        break
                    parent = parent_id(msg)
                    self.replies[parent] = msg
                    self.arrivals.append(parent)
                    missing.discard(parent)
        chosen = set(wanted)
        self.order = [i for i in self.arrivals if i in chosen]
        return {i: self.replies[i] for i in wanted}

    def forget_replies(self):
        self.replies.clear()
        self.arrivals.clear()

    def drain_iopub(self):
        while True:
            try:
                frames = self.iopub.recv_multipart(zmq.NOBLOCK)
            except zmq.Again:
                return
            self.iopub_msgs.append(self.parse(frames))

    def wait_idle(self, msg_id, timeout=60):
        """Reads iopub until the idle status of `msg_id` has come."""
        deadline = time.monotonic() + timeout
        while not any(parent_id(m) == msg_id and m["header"]["msg_type"] == "status"
                      and m["content"]["execution_state"] == "idle" for m in self.iopub_msgs):
            left = deadline - time.monotonic()
            assert left > 0, "no idle for " + msg_id
            if self.iopub.poll(left * 1000):
                self.drain_iopub()

    def heartbeat(self, timeout=10):
        hb = self.ctx.socket(zmq.REQ)
        hb.setsockopt(zmq.LINGER, 0)
        hb.connect(self.kernel.endpoint("hb"))
        try:
            payload = os.urandom(16)
            hb.send(payload)
            if not hb.poll(timeout * 1000):
                return False
            return hb.recv() == payload
        finally:
            hb.close()
