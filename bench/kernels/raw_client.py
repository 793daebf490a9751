"""A Jupyter client on bare ZeroMQ sockets, for round trips without
jupyter_client's own cost (its threads, its asyncio sockets, its message
objects): what is left of a request's time is the kernel's and the
protocol's.

  RawClient(connection_info) -> .execute(code) -> seconds to reply and idle
"""

import hashlib
import hmac
import json
import os
import time
import uuid

import zmq


class RawClient:
    def __init__(self, info, ctx=None):
        self.ctx = ctx or zmq.Context.instance()
        key = info["key"]
        self.key = key if isinstance(key, bytes) else key.encode()
        self.session = uuid.uuid4().hex
        base = "%s://%s:" % (info["transport"], info["ip"])
        self.shell = self.ctx.socket(zmq.DEALER)
        self.shell.linger = 0
        self.shell.connect(base + str(info["shell_port"]))
        self.iopub = self.ctx.socket(zmq.SUB)
        self.iopub.linger = 0
        self.iopub.setsockopt(zmq.SUBSCRIBE, b"")
        self.iopub.connect(base + str(info["iopub_port"]))
        self.poller = zmq.Poller()
        self.poller.register(self.shell, zmq.POLLIN)
        self.poller.register(self.iopub, zmq.POLLIN)
        self._await_iopub()

    def _sign(self, frames):
        h = hmac.new(self.key, digestmod=hashlib.sha256)
        for f in frames:
            h.update(f)
        return h.hexdigest().encode()

    def send(self, msg_type, content):
        msg_id = uuid.uuid4().hex
        header = {"msg_id": msg_id, "msg_type": msg_type, "session": self.session,
                  "username": "bench", "version": "5.3",
                  "date": time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime()) + ".000000Z"}
        frames = [json.dumps(x).encode() for x in (header, {}, {}, content)]
        self.shell.send_multipart([b"<IDS|MSG>", self._sign(frames)] + frames)
        return msg_id

    @staticmethod
    def _parse(frames):
        i = frames.index(b"<IDS|MSG>")
        header, parent, _, content = (json.loads(f) for f in frames[i + 2:i + 6])
        return header, parent, content

    def _await_iopub(self, timeout=30):
        """Until iopub carries the status of a request: nothing missed after."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                self.wait(self.send("kernel_info_request", {}), timeout=2)
                return
            except RuntimeError:
                continue
        raise RuntimeError("iopub never delivered")

    def wait(self, msg_id, timeout=60, reply_first=False):
        """Reads until the reply and the idle of `msg_id` are both in. With
        `reply_first` the shell socket is read alone until the reply, then
        iopub; otherwise whichever has a message."""
        reply = idle = None
        deadline = time.time() + timeout
        while reply is None or idle is None:
            if time.time() > deadline:
                raise RuntimeError("no reply or idle for %s" % msg_id)
            if reply_first and reply is None:
                if not self.shell.poll(1000):
                    continue
                ready = {self.shell: zmq.POLLIN}
            else:
                ready = dict(self.poller.poll(1000))
            if self.shell in ready and reply is None:
                header, parent, content = self._parse(self.shell.recv_multipart())
                if parent.get("msg_id") == msg_id:
                    reply = content
            if self.iopub in ready and idle is None:
                while True:
                    try:
                        frames = self.iopub.recv_multipart(zmq.NOBLOCK)
                    except zmq.Again:
                        break
                    header, parent, content = self._parse(frames)
                    if (parent.get("msg_id") == msg_id and header["msg_type"] == "status"
                            and content.get("execution_state") == "idle"):
                        idle = True
                        break
        return reply

    def execute(self, code, reply_first=False):
        t0 = time.perf_counter()
        reply = self.wait(self.send("execute_request", {
            "code": code, "silent": False, "store_history": False,
            "user_expressions": {}, "allow_stdin": False, "stop_on_error": True}),
            reply_first=reply_first)
        if reply.get("status") != "ok":
            raise RuntimeError("%r failed: %s" % (code[:60], reply.get("evalue")))
        return time.perf_counter() - t0

    def close(self):
        self.shell.close()
        self.iopub.close()


def cpu_seconds(pid):
    """User and system CPU time of a process and its threads so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
