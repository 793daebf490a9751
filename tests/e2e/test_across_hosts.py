"""The kernel on one host, its front end on another, as gateways and remote
launchers run it. Two network namespaces joined by a veth pair stand for the
two hosts. A launcher in the kernel's namespace writes the connection file
there (bound to that namespace's address, or to 0.0.0.0) and starts the
kernel; jupyter_client drives it from the other namespace: its ZeroMQ
context's I/O threads, which make every connection, live there, so each
message crosses the link. The kernel names a JPY_PARENT_PID that means
nothing on its host, as one started through a gateway does.

Needs root for `ip netns`; skipped, saying so, where that is refused."""
import contextlib
import ctypes
import json
import os
import queue
import secrets
import select
import shutil
import subprocess
import sys
import threading
import time

import pytest
import zmq
import zmq.asyncio
from jupyter_client.blocking import BlockingKernelClient

from conftest import (TIMEOUT, assert_beats_while_busy, assert_output_is_live, descendants, execute,
                      is_idle, iopub_until, reply_to, send_request, started, text_of, wait_for)

HERE = os.path.dirname(os.path.abspath(__file__))
LAUNCHER = os.path.join(HERE, "..", "fixtures", "remote_launcher.py")
CLONE_NEWNET = 0x40000000
KERNEL_ADDRESS, CLIENT_ADDRESS = "10.47.0.1", "10.47.0.2"
# a process id that no process can have (ids stay below pid_max): the
# gateway's own, on the host it runs on
with open("/proc/sys/kernel/pid_max") as f:
    GATEWAY_PID = int(f.read())


def ip(*args, check=True):
    result = subprocess.run(["ip", *args], capture_output=True, text=True)
    if check and result.returncode:
        raise RuntimeError("ip %s: %s" % (" ".join(args), result.stderr.strip()))
    return result


class Hosts:
    # the namespaces' names carry the pid of the run that made them: those of
    # a run that was killed before it could remove them are found by it
    PREFIXES = ("cvk-kernel-", "cvk-client-")

    def __init__(self):
        tag = secrets.token_hex(4)
        self.kernel_ns, self.client_ns = ("%s%d-%s" % (prefix, os.getpid(), tag)
                                          for prefix in self.PREFIXES)
        self.kernel_link, self.client_link = "cvk" + tag, "cvc" + tag


def left_by_dead_runs():
    for ns in ip("netns", "list", check=False).stdout.split("\n"):
        name = ns.split(" ")[0]
        for prefix in Hosts.PREFIXES:
            pid = name[len(prefix):].split("-")[0]
            if name.startswith(prefix) and pid.isdigit() and not os.path.exists("/proc/" + pid):
                yield name


def remove_namespace(ns):
    # only the launchers and kernels this module started live there
    pids = ip("netns", "pids", ns, check=False).stdout.split()
    for pid in pids:
        try:
            os.kill(int(pid), 9)
        except ProcessLookupError:
            pass
    ip("netns", "del", ns)


@pytest.fixture(scope="module")
def hosts():
    """Two namespaces, the kernel's and the client's, joined by a veth pair;
    removed afterwards whatever happened."""
    assert shutil.which("ip"), "iproute2's ip is not installed (make deps)"
    for ns in left_by_dead_runs():
        remove_namespace(ns)
    hosts = Hosts()
    made = []
    try:
        first = ip("netns", "add", hosts.kernel_ns, check=False)
        if first.returncode:
            pytest.skip("network namespaces are refused here (`ip netns add`: %s); "
                        "this test needs root" % first.stderr.strip())
        made.append(hosts.kernel_ns)
        ip("netns", "add", hosts.client_ns)
        made.append(hosts.client_ns)
        ip("link", "add", hosts.kernel_link, "netns", hosts.kernel_ns, "type", "veth",
           "peer", "name", hosts.client_link, "netns", hosts.client_ns)
        for ns, link, address in ((hosts.kernel_ns, hosts.kernel_link, KERNEL_ADDRESS),
                                  (hosts.client_ns, hosts.client_link, CLIENT_ADDRESS)):
            ip("-n", ns, "addr", "add", address + "/24", "dev", link)
            ip("-n", ns, "link", "set", link, "up")
            # the kernel's own output connections are local
            ip("-n", ns, "link", "set", "lo", "up")
        yield hosts
    finally:
        for ns in made:
            remove_namespace(ns)


def join_namespace(ns):
    """Moves the calling thread (only) into network namespace `ns`."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open("/run/netns/" + ns, os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + ns)
    finally:
        os.close(fd)


@pytest.fixture(scope="module")
def context(hosts):
    """A ZeroMQ context whose I/O threads were started in the client's
    namespace (they inherit it from the thread that starts them): its sockets
    reach the kernel only over the link."""
    made = {}

    def start():
        try:
            join_namespace(hosts.client_ns)
            # jupyter_client's channels are made on an asyncio context
            ctx = zmq.asyncio.Context()
            ctx.socket(zmq.PUB).close()   # starts the I/O threads here
            made["ctx"] = ctx
        except BaseException as e:  # noqa: B902 -- handed to the test's thread
            made["error"] = e
    thread = threading.Thread(target=start)
    thread.start()
    thread.join()
    if "error" in made:
        raise made["error"]
    yield made["ctx"]
    made["ctx"].destroy(linger=0)


class RemoteKernel:
    """A kernel started in the kernel's namespace by the launcher."""

    def __init__(self, hosts, bind, directory):
        self.hosts, self.bind, self.dir = hosts, bind, directory
        self.connection_file = str(directory / "kernel.json")
        self.log_path = directory / "kernel.log"
        self.launch()

    def launch(self, reuse=False):
        argv = ["ip", "netns", "exec", self.hosts.kernel_ns, sys.executable, LAUNCHER,
                "--ip", self.bind, "--connection-file", self.connection_file,
                "--gateway-pid", str(GATEWAY_PID)] + (["--reuse"] if reuse else [])
        with open(self.log_path, "a") as log:
            self.launcher = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=log,
                                             stdin=subprocess.DEVNULL, text=True)
        deadline = time.monotonic() + TIMEOUT
        while not select.select([self.launcher.stdout], [], [], 0.5)[0]:
            assert self.launcher.poll() is None, "the launcher failed: " + self.log()
            assert time.monotonic() < deadline, "the launcher gave no answer: " + self.log()
        line = self.launcher.stdout.readline()
        assert line, "the launcher failed: " + self.log()
        self.info = json.loads(line)
        self.pid = self.info["pid"]

    def log(self):
        return self.log_path.read_text()

    def client(self, context):
        """A client on the kernel's namespace address, whatever the kernel
        bound: with 0.0.0.0 the front end still dials the host."""
        kc = BlockingKernelClient(context=context)
        kc.load_connection_info(dict(self.info, ip=KERNEL_ADDRESS))
        # the heartbeat is tested by a socket of its own
        kc.start_channels(hb=False)
        try:
            self.wait_ready(kc)
        except BaseException:
            kc.stop_channels()
            raise
        return kc

    def wait_ready(self, kc):
        """Waits until the kernel answers on shell and its iopub messages
        reach the client. (jupyter_client's wait_for_ready gives up when one
        heartbeat is late, as on a busy machine.)"""
        deadline = time.monotonic() + TIMEOUT
        while True:
            assert time.monotonic() < deadline, "the kernel did not answer: " + self.log()
            msg_id = kc.kernel_info()
            try:
                reply_to(kc, msg_id)
            except AssertionError:
                raise AssertionError("the kernel did not answer: " + self.log())
            # a subscription takes effect some time after connecting: ask
            # again until the request's own status arrives
            try:
                while True:
                    msg = kc.get_iopub_msg(timeout=1)
                    if msg["parent_header"].get("msg_id") == msg_id and is_idle(msg):
                        return
            except queue.Empty:
                pass

    def wait_ended(self):
        try:
            return self.launcher.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            raise AssertionError("the kernel did not end: " + self.log())

    def stop(self):
        if self.launcher.poll() is None:
            self.launcher.terminate()
            try:
                self.launcher.wait(timeout=20)
            except subprocess.TimeoutExpired:
                for pid in (self.pid, self.launcher.pid):
                    try:
                        os.kill(pid, 9)
                    except ProcessLookupError:
                        pass
                self.launcher.wait()
        self.launcher.stdout.close()


BINDS = {"namespace address": KERNEL_ADDRESS, "0.0.0.0": "0.0.0.0"}


@pytest.fixture(scope="module", params=list(BINDS))
def bind(request):
    return BINDS[request.param]


@contextlib.contextmanager
def remote_kernel(hosts, context, bind, directory):
    kernel = RemoteKernel(hosts, bind, directory)
    try:
        kc = kernel.client(context)
        try:
            yield kernel, kc
        finally:
            kc.stop_channels()
    finally:
        kernel.stop()


@pytest.fixture(scope="module")
def remote(hosts, context, bind, tmp_path_factory):
    """One kernel and its client for the tests that leave it running."""
    with remote_kernel(hosts, context, bind, tmp_path_factory.mktemp("remote")) as started:
        yield started


@pytest.fixture
def fresh(hosts, context, bind, tmp_path):
    """A kernel of its own, for the tests that end it."""
    with remote_kernel(hosts, context, bind, tmp_path) as started:
        yield started


def test_the_client_is_connected_from_the_other_host(remote, hosts):
    kernel, kc = remote
    channels = ("shell_port", "iopub_port", "stdin_port", "control_port")

    def peers():
        """Addresses of the peers of each channel's port, as the kernel's
        host sees its established connections."""
        listing = subprocess.run(["ip", "netns", "exec", hosts.kernel_ns, "ss", "-Htn",
                                  "state", "established"], capture_output=True, text=True,
                                 check=True).stdout
        found = {}
        for line in listing.splitlines():
            local, peer = line.split()[-2:]
            found.setdefault(int(local.rsplit(":", 1)[1]), set()).add(peer.rsplit(":", 1)[0])
        return {channel: found.get(kernel.info[channel]) for channel in channels}

    # a channel not used yet may still be connecting
    wait_for(lambda: all(peers().values()), "not every channel got connected")
    assert peers() == {channel: {CLIENT_ADDRESS} for channel in channels}


def test_output_arrives_while_the_cell_runs(remote, gate):
    kernel, kc = remote
    assert_output_is_live(kc, gate)
    # and a result crosses the link too
    _, reply, msgs = execute(kc, "6 * 7")
    (result,) = [m for m in msgs if m["msg_type"] == "execute_result"]
    assert result["content"]["data"]["text/plain"] == "[1] 42"


def test_the_heartbeat_answers_while_r_computes(remote, context, gate):
    kernel, kc = remote
    beat = zmq.Context.shadow(context.underlying).socket(zmq.REQ)
    beat.linger = 0
    beat.connect("tcp://%s:%d" % (KERNEL_ADDRESS, kernel.info["hb_port"]))
    try:
        assert_beats_while_busy(kc, beat, gate, [b"ping"], count=3)
    finally:
        beat.close()


def test_input_is_asked_for_across_the_link(remote):
    kernel, kc = remote
    msg_id = kc.execute('who <- readline("Your name: "); cat("hello", who, "\\n")',
                        allow_stdin=True)
    request = kc.get_stdin_msg(timeout=TIMEOUT)
    assert request["msg_type"] == "input_request"
    assert request["content"]["prompt"] == "Your name: "
    kc.input("Ada")
    reply = reply_to(kc, msg_id)
    assert reply["content"]["status"] == "ok", reply["content"]
    assert text_of(iopub_until(kc, msg_id, is_idle)) == "hello Ada \n"


# what a cell can be doing when the front end's interrupt arrives as a
# message, and how it ends: R's system() returns when its child is stopped,
# so that cell goes on and ends well
BUSY = {
    "sleeping": ("Sys.sleep(600)", "error"),
    "in an R loop": ("repeat x <- sum(runif(100))", "error"),
    "waiting for input": ('readline("never answered: ")', "error"),
    "running a shell command": ('system("sleep 600"); cat("went on\\n")', "ok"),
}


@pytest.mark.parametrize("doing", list(BUSY))
def test_an_interrupt_message_stops_the_cell(remote, doing):
    kernel, kc = remote
    code, status = BUSY[doing]
    asks = "readline" in code
    msg_id = kc.execute(code, allow_stdin=asks)
    if asks:
        assert kc.get_stdin_msg(timeout=TIMEOUT)["msg_type"] == "input_request"
    else:
        iopub_until(kc, msg_id, started)
    if "system" in code:
        wait_for(lambda: "sleep" in [command_of(p) for p in descendants(kernel.pid)],
                 "the cell's child did not start")
    interrupt = send_request(kc, "interrupt_request", channel="control")
    assert reply_to(kc, interrupt, channel="control")["content"]["status"] == "ok"
    reply = reply_to(kc, msg_id)
    assert reply["content"]["status"] == status, reply["content"]
    if status == "error":
        assert reply["content"]["ename"] == "interrupt"
        iopub_until(kc, msg_id, is_idle)
    else:
        assert text_of(iopub_until(kc, msg_id, is_idle)) == "went on\n"
    _, reply, msgs = execute(kc, 'cat("still here\\n")')
    assert reply["content"]["status"] == "ok" and text_of(msgs) == "still here\n"


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def command_of(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return None


# what the kernel is doing when the front end asks it to shut down
WHILE = {
    "idle": None,
    "sleeping": "Sys.sleep(600)",
    "waiting for a child process": 'system("sleep 600")',
}


@pytest.mark.parametrize("doing", list(WHILE))
def test_a_shutdown_message_ends_the_kernel_and_its_children(fresh, doing):
    kernel, kc = fresh
    code = WHILE[doing]
    if code:
        iopub_until(kc, kc.execute(code), started)
    if "child" in doing:
        wait_for(lambda: "sleep" in [command_of(p) for p in descendants(kernel.pid)],
                 "the cell's child did not start")
    left_behind = [kernel.pid] + descendants(kernel.pid)
    shutdown = send_request(kc, "shutdown_request", {"restart": False}, channel="control")
    reply = reply_to(kc, shutdown, channel="control")
    assert reply["content"]["status"] == "ok" and reply["content"]["restart"] is False
    assert kernel.wait_ended() == 0, kernel.log()
    wait_for(lambda: not [p for p in left_behind if alive(p)],
             "processes of the kernel outlived it")


def test_a_restart_message_lets_the_launcher_start_it_again(fresh):
    kernel, kc = fresh
    _, reply, _ = execute(kc, "x <- 42")
    assert reply["content"]["status"] == "ok"
    shutdown = send_request(kc, "shutdown_request", {"restart": True}, channel="control")
    reply = reply_to(kc, shutdown, channel="control")
    assert reply["content"]["status"] == "ok" and reply["content"]["restart"] is True
    assert kernel.wait_ended() == 0, kernel.log()
    first = kernel.pid
    # a restart keeps the ports and the key: the same client reconnects
    kernel.launch(reuse=True)
    assert kernel.pid != first
    kernel.wait_ready(kc)
    _, reply, msgs = execute(kc, 'cat(exists("x"), Sys.getpid(), "\\n")')
    assert reply["content"]["status"] == "ok"
    assert text_of(msgs).split() == ["FALSE", str(kernel.pid)]
