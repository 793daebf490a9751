import contextlib
import json
import os
import queue
import shutil
import subprocess
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "..", "fixtures", "driver_kernel.R")


def rscript(code, timeout=60):
    """Runs R code in a fresh Rscript; returns the completed process."""
    return subprocess.run(
        ["Rscript", "-e", code], capture_output=True, text=True, timeout=timeout
    )


@pytest.fixture(scope="session", autouse=True)
def private_jupyter_data_dir(tmp_path_factory):
    """Kernels that the tests start keep their input history in a directory
    of this run, not in the user's Jupyter data directory."""
    old = os.environ.get("JUPYTER_DATA_DIR")
    os.environ["JUPYTER_DATA_DIR"] = str(tmp_path_factory.mktemp("jupyter-data"))
    yield os.environ["JUPYTER_DATA_DIR"]
    if old is None:
        os.environ.pop("JUPYTER_DATA_DIR", None)
    else:
        os.environ["JUPYTER_DATA_DIR"] = old


@pytest.fixture
def connection_file(tmp_path):
    from jupyter_client.connect import write_connection_file

    path = str(tmp_path / "kernel.json")
    write_connection_file(path, ip="127.0.0.1", key=os.urandom(16).hex().encode())
    return path


@pytest.fixture(scope="session")
def driver_spec_dir(tmp_path_factory):
    """A Jupyter data dir holding a kernel spec "corvane-driver" that runs the
    minimal R loop over the native routines."""
    root = tmp_path_factory.mktemp("jupyter")
    spec = root / "kernels" / "corvane-driver"
    spec.mkdir(parents=True)
    (spec / "kernel.json").write_text(json.dumps({
        "argv": ["Rscript", "--vanilla", os.path.abspath(DRIVER), "{connection_file}"],
        "display_name": "driver",
        "language": "R",
        "interrupt_mode": "signal",
    }))
    return str(root)


@pytest.fixture
def driver_kernel(driver_spec_dir, monkeypatch):
    """A started driver kernel and a blocking client; shut down afterwards."""
    monkeypatch.setenv("JUPYTER_PATH", driver_spec_dir)
    with started_kernel("corvane-driver") as pair:
        yield pair


# ---------------------------------------------------------------------------
# Helpers shared by the test modules (import them: `from conftest import run`).
# Every wait has a generous deadline and ends on what it observes.

TIMEOUT = int(os.environ.get("E2E_TIMEOUT", "60"))
# what `outputs_of` leaves out by default: the frame of a request, not its output
FRAME = ("status", "execute_input")


@contextlib.contextmanager
def started_kernel(kernel_name="corvane", **launch):
    """A kernel started by jupyter_client and its blocking client; shut down
    on leaving. `launch` goes to the kernel manager (cwd, stdout, env...)."""
    from jupyter_client.manager import start_new_kernel

    try:
        km, kc = start_new_kernel(kernel_name=kernel_name, startup_timeout=60, **launch)
    except RuntimeError:
        # jupyter_client picks free ports and hands them to the kernel, and on
        # a busy machine another process can take one in between: the kernel
        # then ends saying which port it could not bind. Once more, on new
        # ports; a kernel that cannot start at all fails again.
        km, kc = start_new_kernel(kernel_name=kernel_name, startup_timeout=60, **launch)
    try:
        yield km, kc
    finally:
        kc.stop_channels()
        km.shutdown_kernel(now=True)


def start_retrying(km, **launch):
    """Starts the kernel of `km` and returns a ready client of it. As in
    started_kernel: a kernel that ended at start, because another process
    took a port jupyter_client had picked, is started once more on new ports.
    `launch` goes to start_kernel (cwd, stdout, stderr, env...)."""
    for attempt in (1, 2):
        km.start_kernel(**launch)
        kc = km.client()
        kc.start_channels()
        try:
            kc.wait_for_ready(timeout=TIMEOUT)
            return kc
        except RuntimeError:
            kc.stop_channels()
            if attempt == 2 or km.is_alive():
                raise
            km.cleanup_resources()
            for name in ("shell_port", "iopub_port", "stdin_port", "control_port", "hb_port"):
                setattr(km, name, 0)


PORT_NAMES = ("shell_port", "iopub_port", "stdin_port", "control_port", "hb_port")


def listening(km, deadline):
    """Waits until the kernel of `km` listens on all five of its ports:
    True, or False once it has ended (it could not bind one)."""
    import socket
    info = km.get_connection_info()
    waiting = [info[name] for name in PORT_NAMES]
    while waiting:
        if not km.is_alive():
            return False
        try:
            socket.create_connection(("127.0.0.1", waiting[0]), timeout=5).close()
            waiting.pop(0)
        except OSError:
            assert time.monotonic() < deadline, "the kernel never listened on port %d" % waiting[0]
            time.sleep(0.05)
    return True


def start_listening(km, new_ports=None, **launch):
    """Starts the kernel of `km` and waits until it listens, without a
    request; a kernel that ended at start because another process took one
    of its ports is started once more on new ports (`new_ports(km)` writes
    them, when the test chose the connection file; by default jupyter_client
    picks them)."""
    for attempt in (1, 2):
        km.start_kernel(**launch)
        if listening(km, time.monotonic() + TIMEOUT):
            return
        assert attempt == 1, "the kernel ended at start twice"
        km.cleanup_resources()
        if new_ports:
            new_ports(km)
        else:
            for name in PORT_NAMES:
                setattr(km, name, 0)


@pytest.fixture(scope="module")
def kernel():
    """One installed kernel for the whole module."""
    with started_kernel() as pair:
        yield pair


@pytest.fixture
def fresh_kernel():
    """An installed kernel of its own for each test."""
    with started_kernel() as pair:
        yield pair


def is_idle(msg):
    return msg["msg_type"] == "status" and msg["content"]["execution_state"] == "idle"


def started(msg):
    return msg["msg_type"] == "execute_input"


def reply_to(kc, msg_id, timeout=TIMEOUT, channel="shell"):
    """The reply to `msg_id` on `channel` ("shell" or "control"); replies to
    other requests are passed over."""
    get = getattr(kc, "get_%s_msg" % channel)
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        try:
            assert left > 0
            reply = get(timeout=left)
        except (AssertionError, queue.Empty):
            raise AssertionError("no %s reply to %s within %ss" % (channel, msg_id, timeout))
        if reply["parent_header"].get("msg_id") == msg_id:
            return reply


def iopub_until(kc, msg_id, condition, timeout=TIMEOUT):
    """The iopub messages of request `msg_id` up to and including the first
    that satisfies `condition`. `timeout` bounds the wait for each next
    message of the request, so long outputs have all the time they need."""
    seen = []
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        try:
            assert left > 0
            msg = kc.get_iopub_msg(timeout=left)
        except (AssertionError, queue.Empty):
            raise AssertionError("not seen on iopub within %ss; seen: %r"
                                 % (timeout, [m["msg_type"] for m in seen]))
        if msg["parent_header"].get("msg_id") != msg_id:
            continue
        seen.append(msg)
        if condition(msg):
            return seen
        deadline = time.monotonic() + timeout


def outputs_of(kc, msg_id, timeout=TIMEOUT, skip=FRAME, with_idle=False):
    """The iopub messages of request `msg_id` up to its idle status, in
    arrival order, less those whose type is in `skip` (and less the idle
    itself unless `with_idle`)."""
    msgs = iopub_until(kc, msg_id, is_idle, timeout)
    idle = msgs.pop()
    kept = [m for m in msgs if m["msg_type"] not in skip]
    return kept + [idle] if with_idle else kept


def execute(kc, code, timeout=TIMEOUT, **request):
    """Executes `code` (`request`: the execute_request's options); returns its
    msg_id, its reply message and its outputs (as `outputs_of`)."""
    msg_id = kc.execute(code, **request)
    reply = reply_to(kc, msg_id, timeout)
    return msg_id, reply, outputs_of(kc, msg_id, timeout)


def run(kc, code, timeout=TIMEOUT, check=False, **request):
    """Executes `code`; returns the reply's content and the outputs. Input is
    refused unless `allow_stdin=True`, so a cell never waits for an answer no
    one gives. `check`: the cell must succeed."""
    request.setdefault("allow_stdin", False)
    _, reply, msgs = execute(kc, code, timeout, **request)
    if check:
        assert reply["content"]["status"] == "ok", reply["content"]
    return reply["content"], msgs


def run_answering(kc, code, answers, timeout=TIMEOUT):
    """Runs code that asks for input and answers each request in turn, as a
    front end's input box does (none asks for a password); returns the
    prompts, the reply's content and the outputs."""
    msg_id = kc.execute(code, allow_stdin=True)
    prompts = []
    for answer in answers:
        asked = kc.get_stdin_msg(timeout=timeout)["content"]
        assert asked["password"] is False, asked
        prompts.append(asked["prompt"])
        kc.input(answer)
    return prompts, reply_to(kc, msg_id, timeout)["content"], outputs_of(kc, msg_id, timeout)


def start_running(kc, code, timeout=TIMEOUT, **request):
    """Executes `code`; returns its msg_id once the cell has started."""
    msg_id = kc.execute(code, **request)
    iopub_until(kc, msg_id, started, timeout)
    return msg_id


def send_request(kc, msg_type, content=None, channel="shell"):
    """Sends a request the client has no method for; returns its msg_id."""
    msg = kc.session.msg(msg_type, content or {})
    getattr(kc, channel + "_channel").send(msg)
    return msg["header"]["msg_id"]


def text_of(msgs, name="stdout"):
    """What the messages wrote to stream `name`."""
    return "".join(m["content"]["text"] for m in msgs
                   if m["msg_type"] == "stream" and m["content"]["name"] == name)


def of_type(msgs, *types):
    """The contents of the messages of those types."""
    return [m["content"] for m in msgs if m["msg_type"] in types]


def r_string(path):
    """A path as an R string literal."""
    return json.dumps(str(path))


def wait_for(condition, what, timeout=TIMEOUT):
    """Waits for `condition()` to hold; fails naming `what` after `timeout`."""
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "never happened: " + what
        time.sleep(0.05)   # polling what is observed, not ordering events


class Gate:
    """A file under the test's temporary directory that a cell waits for:
    the cell goes on only once the test has seen what it waited for and
    opens the gate."""

    def __init__(self, directory, name="gate"):
        self.path = directory / name

    def wait(self, doing="Sys.sleep(0.02)"):
        """R code that does `doing` until the gate is open."""
        return "while (!file.exists(%s)) %s" % (r_string(self.path.as_posix()), doing)

    def open(self):
        self.path.touch()


@pytest.fixture
def gate(tmp_path):
    return Gate(tmp_path)


# R code that waits until the next request waits in the kernel's shell queue:
# a cell that fails after it has requests queued behind it, whatever the load.
UNTIL_QUEUED = 'while (!"shell" %in% CorvaneKernel:::wait_for_input(100L)) NULL'


def descendants(pid):
    """Every process below `pid`."""
    found, todo = [], [pid]
    while todo:
        parent = todo.pop()
        try:
            tasks = os.listdir("/proc/%d/task" % parent)
        except OSError:
            tasks = []
        for task in tasks:
            try:
                with open("/proc/%d/task/%s/children" % (parent, task)) as f:
                    children = [int(c) for c in f.read().split()]
            except OSError:
                continue
            found += children
            todo += children
    return found


def command_of(pid):
    """The first two words of a process's command line ([] once it is gone)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")[:2]
    except OSError:
        return []


def pid_gone(pid):
    """The process has ended (gone, or a zombie not yet reaped)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


def printed(kc, code, timeout=TIMEOUT, **request):
    """Runs a cell that must succeed; returns what it wrote to standard
    output and all its outputs."""
    _, msgs = run(kc, code, timeout, check=True, **request)
    return text_of(msgs), msgs


@pytest.fixture(params=["corvane", "corvane-driver"])
def either_kernel(request, driver_spec_dir, monkeypatch):
    """The installed kernel, then the minimal R loop over the same native
    routines: what both must do, whoever drives the library."""
    if request.param == "corvane-driver":
        monkeypatch.setenv("JUPYTER_PATH", driver_spec_dir)
    with started_kernel(request.param) as pair:
        yield pair


def assert_output_is_live(kc, gate):
    """A cell's first line reaches the front end while the cell still runs
    (the cell waits for `gate`, which opens once that line is seen), named by
    its stream; the rest follows in order."""
    msg_id = kc.execute("cat('first\\n'); message('to stderr'); %s; cat('last\\n')" % gate.wait())
    seen = []

    def first_line(msg):
        seen.append(msg)
        return "\n" in text_of(seen)

    early = iopub_until(kc, msg_id, first_line)
    # standard output and standard error are separate channels with no order
    # between them; within each, order holds
    assert text_of(early) == "first\n"
    gate.open()
    assert reply_to(kc, msg_id)["content"]["status"] == "ok"
    every = early + outputs_of(kc, msg_id)
    assert text_of(every, "stderr") == "to stderr\n"
    assert text_of(every) == "first\nlast\n"


def assert_beats_while_busy(kc, hb, gate, frames, count=5):
    """The heartbeat socket `hb` (a connected REQ) has `frames` echoed
    `count` times while a cell computes; the cell ends once the gate opens."""
    # R computes, never sleeps, until the test has had its answers
    msg_id = start_running(kc, "n <- 0; %s" % gate.wait(doing="n <- n + 1"))
    for i in range(count):
        hb.send_multipart(frames)
        assert hb.poll(TIMEOUT * 1000), "heartbeat %d not answered while R computes" % i
        assert hb.recv_multipart() == frames
    gate.open()
    assert reply_to(kc, msg_id)["content"]["status"] == "ok"
    outputs_of(kc, msg_id)


def comm_info(kc, target_name=None):
    """The content of the comm_info_reply, once the request is idle."""
    msg_id = kc.comm_info(target_name)
    reply = reply_to(kc, msg_id)
    outputs_of(kc, msg_id)
    return reply["content"]


@pytest.fixture
def console(tmp_path):
    """`jupyter console --kernel corvane` at its first prompt, driven like a
    user at a terminal."""
    pexpect = pytest.importorskip("pexpect")
    if shutil.which("jupyter-console") is None:
        pytest.skip("jupyter-console is not installed (Debian package jupyter-console)")
    env = dict(os.environ, TERM="dumb", JUPYTER_RUNTIME_DIR=str(tmp_path))
    child = pexpect.spawn("jupyter", ["console", "--kernel", "corvane", "--simple-prompt",
                                      "--no-confirm-exit"],
                          env=env, encoding="utf-8", timeout=TIMEOUT)
    try:
        child.expect(r"In \[1\]: ")
        yield child
    finally:
        if child.isalive():
            child.sendeof()   # Ctrl-D leaves the console and shuts the kernel down
            child.expect(pexpect.EOF)
        child.close(force=True)
