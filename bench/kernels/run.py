#!/usr/bin/python3
"""Side-by-side benchmark of Jupyter kernels through jupyter_client.

Measures CorvaneKernel, IRkernel, ipykernel and a kernel that does no work at
all (null_kernel.py: the floor of a round trip through the client) in one run, interleaved round
by round so that drift of a shared machine hits all three alike. Every figure
is the median of repeated runs. Writes bench/results/latest.md (table),
latest.csv (figures) and latest.png (chart, drawn by chart.R) and prints the
table.

  /usr/bin/python3 bench/kernels/run.py [--rounds N] [--quick] [--only NAME,...]

The kernel under test is the CorvaneKernel package R finds (set R_LIBS to try
a private install).
"""

import argparse
import csv
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from queue import Empty

import zmq

HERE = Path(__file__).resolve().parent
RESULTS = HERE.parent / "results"

# A client that connects before the kernel has bound retries after this many
# milliseconds (libzmq's default is 100): startup is measured, not the retry.
zmq.Context.instance().setsockopt(zmq.RECONNECT_IVL, 5)

from jupyter_client import KernelManager  # noqa: E402
from jupyter_client.kernelspec import KernelSpecManager  # noqa: E402

sys.path.insert(0, str(HERE))
import raw_client  # noqa: E402

SMALL_WRITES = 20_000
SMALL_BYTES = 2 * SMALL_WRITES
STOPPED_BYTES = 50_000_000
MEMORY_CELLS = 10_000
BULK_BYTES = 10_000_000
BIG_BULK_BYTES = 200_000_000
HB_SECONDS = 5.0
HB_LIMIT = 0.100
MEMORY_REQUESTS = 1000

# The same workloads in each kernel's language. Each entry is
# (setup code run untimed beforehand or None, timed code).
R_CODE = {
    "trivial": "1 + 1",
    "small": (None, 'for (i in 1:20000) cat("x\\n")'),
    # the same writes into a null connection: R's own cost of them
    "small_null": ('nullcon <- file("/dev/null", "w")',
                   'for (i in 1:20000) cat("x\\n", file = nullcon)'),
    "stopped": ('s50 <- strrep("x", 5e7)', "cat(s50)"),
    "first_value": "1:10",
    "mixed": ["print(1:10)", "plot(1:10)", "head(mtcars)"],
    "bulk": ('s <- strrep("x", 1e7)', "cat(s)"),
    "bulk200": ('s200 <- strrep("x", 2e8)', "cat(s200); rm(s200)"),
    "first": ("spin <- function(t) { t0 <- proc.time()[[3]]; while (proc.time()[[3]] - t0 < t) NULL }",
              'for (i in 1:2) { cat("tick\\n"); spin(0.5) }'),
    "busy": ("spin <- function(t) { t0 <- proc.time()[[3]]; while (proc.time()[[3]] - t0 < t) NULL }",
             "spin(%g)" % HB_SECONDS),
    "plot": (None, "plot(1:10)"),
    "frame": "head(mtcars)",
}
PY_CODE = {
    "trivial": "1 + 1",
    "small": (None, "for i in range(20000):\n    print('x')"),
    "small_null": ("import os\nnullf = open(os.devnull, 'w')",
                   "for i in range(20000):\n    print('x', file=nullf)"),
    "stopped": ("s50 = 'x' * 50_000_000", "print(s50, end='')"),
    "first_value": "list(range(1, 11))",
    "mixed": ["print(list(range(1, 11)))", "{'a': 1, 'b': [1, 2, 3]}", "'x' * 100"],
    "bulk": ("s = 'x' * 10_000_000", "print(s, end='')"),
    "bulk200": ("s200 = 'x' * 200_000_000", "print(s200, end=''); del s200"),
    "first": ("import time\ndef spin(t):\n    t0 = time.perf_counter()\n"
              "    while time.perf_counter() - t0 < t:\n        pass",
              "for i in range(2):\n    print('tick')\n    spin(0.5)"),
    "busy": ("import time\ndef spin(t):\n    t0 = time.perf_counter()\n"
             "    while time.perf_counter() - t0 < t:\n        pass",
             "spin(%g)" % HB_SECONDS),
    "plot": ("import matplotlib\nmatplotlib.use('module://matplotlib_inline.backend_inline')\n"
             "import matplotlib.pyplot as plt",
             "plt.plot(range(1, 11), 'o'); plt.show()"),
    "frame": None,
}


def have_matplotlib():
    return subprocess.run([sys.executable, "-c", "import matplotlib, matplotlib_inline"],
                          capture_output=True).returncode == 0


class Kernel:
    """One kernel spec under test."""

    def __init__(self, key, label, spec_name, code, plot=True):
        self.key, self.label, self.spec_name, self.code, self.plot = key, label, spec_name, code, plot


def write_specs(root):
    """Kernel specs in a private directory, none of them the user's."""
    kernels = root / "kernels"
    kernels.mkdir(parents=True)
    # Ours, written by the package itself, as users install it.
    env = dict(os.environ, JUPYTER_DATA_DIR=str(root))
    subprocess.run(["Rscript", "-e",
                    'CorvaneKernel::installspec(user = TRUE, name = "bench-corvane")'],
                   env=env, check=True, capture_output=True)
    # IRkernel, started the way its own installer registers it (that
    # installer needs the jupyter-kernelspec command, which Debian ships
    # apart).
    ir = kernels / "bench-ir"
    ir.mkdir()
    (ir / "kernel.json").write_text(json.dumps({
        "argv": ["R", "--slave", "-e", "IRkernel::main()", "--args", "{connection_file}"],
        "display_name": "R (IRkernel)", "language": "R"}))
    null = kernels / "bench-null"
    null.mkdir()
    (null / "kernel.json").write_text(json.dumps({
        "argv": ["/usr/bin/python3", str(HERE / "null_kernel.py"), "{connection_file}"],
        "display_name": "null (no work)", "language": "none"}))
    py = kernels / "bench-python"
    py.mkdir()
    (py / "kernel.json").write_text(json.dumps({
        "argv": ["/usr/bin/python3", "-m", "ipykernel_launcher", "-f", "{connection_file}"],
        "display_name": "Python 3", "language": "python",
        "env": {"PYDEVD_DISABLE_FILE_VALIDATION": "1"}}))
    return KernelSpecManager(kernel_dirs=[str(kernels)])


def kernel_pid(km):
    """The process that runs the kernel (R's launcher script execs it)."""
    pid = km.provisioner.pid if km.provisioner is not None else km.kernel.pid
    return pid


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError("no VmRSS for %d" % pid)


def next_msg(get, timeout):
    """get(timeout=...) of the blocking client, asked in short slices: its
    asyncio socket can miss the wake-up of a message that arrived while it
    was not waiting, and then one long wait would sit out its whole timeout
    with the message already there (a round that hung for two minutes, with
    whichever kernel). A new wait looks at the socket first."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        try:
            return get(timeout=max(0.0, min(0.5, left)))
        except Empty:
            if left <= 0.5:
                raise


class Session:
    """A started kernel with a blocking client."""

    def __init__(self, ksm, kernel):
        self.kernel = kernel
        self.km = KernelManager(kernel_name=kernel.spec_name, kernel_spec_manager=ksm)
        t0 = time.perf_counter()
        self.km.start_kernel()
        self.kc = self.km.client()
        self.kc.start_channels()
        msg_id = self.kc.kernel_info()
        while True:
            reply = next_msg(self.kc.get_shell_msg, 60)
            if reply["parent_header"].get("msg_id") == msg_id:
                break
        self.startup = time.perf_counter() - t0
        self.pid = kernel_pid(self.km)
        self.await_iopub()

    def await_iopub(self):
        """Until iopub carries the status of a request: no message missed after."""
        deadline = time.time() + 30
        while time.time() < deadline:
            msg_id = self.kc.kernel_info()
            next_msg(self.kc.get_shell_msg, 30)
            end = time.time() + 0.5
            while time.time() < end:
                try:
                    msg = self.kc.get_iopub_msg(timeout=0.1)
                except Exception:
                    continue
                if msg["parent_header"].get("msg_id") == msg_id:
                    self.drain_iopub(msg_id, msg)
                    return
        raise RuntimeError("%s: iopub never delivered" % self.kernel.label)

    def reconnect(self):
        """The client's channels again, after they were stopped: a client
        whose iopub socket nobody reads is a front end that stopped reading,
        which the kernel must wait for or drop, and whose backlog the next
        measurement would read."""
        self.kc = self.km.client()
        self.kc.start_channels()
        self.await_iopub()

    def drain_iopub(self, msg_id, msg=None):
        while not (msg and msg["parent_header"].get("msg_id") == msg_id
                   and msg["msg_type"] == "status"
                   and msg["content"]["execution_state"] == "idle"):
            msg = next_msg(self.kc.get_iopub_msg, 30)

    def run(self, code, on_iopub=None, timeout=120, reply_first=False):
        """Executes `code`; returns (seconds to reply and idle, t0, reply).

        A client may read either socket first: a notebook reads whichever
        has a message, nbconvert and many tools wait on the reply and only
        then drain iopub. A kernel that does work between its reply and its
        idle (or before its reply) is slow in one order only, so both are
        measured (`reply_first`)."""
        t0 = time.perf_counter()
        msg_id = self.kc.execute(code, store_history=False)
        reply = None
        idle = False
        deadline = time.time() + timeout
        if reply_first:
            while reply is None:
                if time.time() > deadline:
                    raise RuntimeError("%s: timeout running %r" % (self.kernel.label, code[:60]))
                msg = next_msg(self.kc.get_shell_msg, timeout)
                if msg["parent_header"].get("msg_id") == msg_id:
                    reply = msg
        while reply is None or not idle:
            if time.time() > deadline:
                raise RuntimeError("%s: timeout running %r" % (self.kernel.label, code[:60]))
            if reply is None:
                try:
                    msg = (self.kc.get_shell_msg(timeout=0) if not idle
                           else next_msg(self.kc.get_shell_msg, timeout))
                    if msg["parent_header"].get("msg_id") == msg_id:
                        reply = msg
                    continue
                except Exception:
                    pass
            if not idle:
                msg = next_msg(self.kc.get_iopub_msg, timeout)
                if msg["parent_header"].get("msg_id") != msg_id:
                    continue
                if on_iopub is not None:
                    on_iopub(msg, time.perf_counter())
                if msg["msg_type"] == "status" and msg["content"]["execution_state"] == "idle":
                    idle = True
        if reply["content"]["status"] != "ok":
            raise RuntimeError("%s: %r failed: %s" % (self.kernel.label, code[:60],
                                                       reply["content"].get("evalue")))
        return time.perf_counter() - t0, t0, reply

    def setup(self, name):
        setup, _ = self.kernel.code[name]
        if setup:
            self.run(setup)

    def stop(self):
        try:
            self.kc.stop_channels()
            self.km.shutdown_kernel(now=False)
        except Exception:
            self.km.shutdown_kernel(now=True)


# Measurements. Each returns a number for one run.

def measure_roundtrips(s, n, reply_first=False):
    times = [s.run(s.kernel.code["trivial"], reply_first=reply_first)[0] for _ in range(n)]
    return times


def measure_raw(s, n):
    """Round trips over bare sockets, in both reading orders, and the
    kernel's CPU per request over all of them: {key: figure}. The session's
    own client is disconnected meanwhile (see Session.reconnect)."""
    s.kc.stop_channels()
    client = raw_client.RawClient(s.km.get_connection_info())
    try:
        code = s.kernel.code["trivial"]
        for _ in range(10):
            client.execute(code)
        cpu0 = raw_client.cpu_seconds(s.pid)
        iopub = [client.execute(code) for _ in range(n)]
        reply = [client.execute(code, reply_first=True) for _ in range(n)]
        cpu = (raw_client.cpu_seconds(s.pid) - cpu0) / (2 * n)
    finally:
        client.close()
        s.reconnect()
    return {"raw_iopub": statistics.median(iopub) * 1e3,
            "raw_reply": statistics.median(reply) * 1e3,
            "cpu": cpu * 1e3}


def stdout_seconds(s, code, expected, what):
    """Seconds of running `code`, which must deliver `expected` bytes of
    standard output to this client."""
    got = [0]

    def count(msg, _):
        if msg["msg_type"] == "stream" and msg["content"]["name"] == "stdout":
            got[0] += len(msg["content"]["text"].encode("utf-8"))

    seconds, _, _ = s.run(code, count)
    if got[0] != expected:
        raise RuntimeError("%s: %s delivered %d of %d bytes" % (s.kernel.label, what, got[0], expected))
    return seconds


def measure_stream(s, name, expected):
    s.setup(name)
    return expected / stdout_seconds(s, s.kernel.code[name][1], expected, name) / 1e6


def measure_first_output(s):
    s.setup("first")
    first = []

    def on(msg, t):
        if msg["msg_type"] == "stream" and not first:
            first.append(t)

    _, t0, _ = s.run(s.kernel.code["first"][1], on)
    return first[0] - t0


def measure_heartbeat(s):
    s.setup("busy")
    info = s.km.get_connection_info()
    address = "tcp://%s:%d" % (info["ip"], info["hb_port"])
    ctx = zmq.Context.instance()
    latencies = []
    stop = threading.Event()

    def pinger():
        sock = None
        while not stop.is_set():
            if sock is None:
                sock = ctx.socket(zmq.REQ)
                sock.linger = 0
                sock.connect(address)
            t0 = time.perf_counter()
            sock.send(b"ping")
            if sock.poll(1000):
                sock.recv()
                latencies.append(time.perf_counter() - t0)
            else:
                latencies.append(float("inf"))
                sock.close()
                sock = None
            time.sleep(0.02)
        if sock is not None:
            sock.close()

    done = threading.Event()
    result = {}

    def busy():
        result["t"] = s.run(s.kernel.code["busy"][1])
        done.set()

    worker = threading.Thread(target=busy)
    worker.start()
    # Pings start once the cell runs, and stop before it ends.
    time.sleep(0.3)
    ping = threading.Thread(target=pinger)
    ping.start()
    time.sleep(HB_SECONDS - 0.8)
    stop.set()
    ping.join()
    worker.join()
    answered = sum(1 for x in latencies if x <= HB_LIMIT)
    return 100.0 * answered / max(1, len(latencies))


# A session's first rich value, sent once the kernel has been idle for
# FRAME_IDLE seconds after its start, as a user's first cell comes.
FRAME_IDLE = 1.0


def measure_first_frame(s):
    shown = []

    def on(msg, t):
        # a request kept out of the history may show its value as a display
        if (msg["msg_type"] in ("execute_result", "display_data")
                and "text/html" in msg["content"]["data"] and not shown):
            shown.append(t)

    _, t0, _ = s.run(s.kernel.code["frame"], on)
    if not shown:
        raise RuntimeError("%s: the data frame produced no HTML result" % s.kernel.label)
    return shown[0] - t0


def measure_plot(s):
    s.setup("plot")
    shown = []

    def on(msg, t):
        if msg["msg_type"] == "display_data" and not shown:
            shown.append(t)

    _, t0, _ = s.run(s.kernel.code["plot"][1], on)
    if not shown:
        raise RuntimeError("%s: the plot produced no display_data" % s.kernel.label)
    return shown[0] - t0


def measure_plot_svg_only(s):
    """The same plot with the PNG beside the SVG switched off (CorvaneKernel)."""
    s.run("options(corvane.plot.png_fallback = FALSE)", lambda msg, t: None)
    try:
        return measure_plot(s)
    finally:
        s.run("options(corvane.plot.png_fallback = NULL)", lambda msg, t: None)


def measure_small(s, name):
    """Seconds of a cell of 20,000 small writes, to the front end ("small")
    or into a null connection ("small_null")."""
    s.setup(name)
    return stdout_seconds(s, s.kernel.code[name][1], SMALL_BYTES if name == "small" else 0, name)


def measure_stopped_reader(s):
    """A 50 MB print while a second front end is attached to iopub and reads
    nothing: seconds to the reply and idle for the reader that keeps reading
    (which must get every byte)."""
    s.setup("stopped")
    info = s.km.get_connection_info()
    stopped = zmq.Context.instance().socket(zmq.SUB)
    stopped.linger = 0
    # It keeps nothing queued, and the system's buffers for it stay small:
    # once they are full the kernel's socket for it can send no more.
    stopped.setsockopt(zmq.RCVHWM, 1)
    stopped.setsockopt(zmq.RCVBUF, 4096)
    stopped.setsockopt(zmq.SUBSCRIBE, b"")
    stopped.connect("tcp://%s:%d" % (info["ip"], info["iopub_port"]))
    try:
        # attached once a message reached it; from then on it reads nothing
        deadline = time.time() + 30
        while not stopped.poll(0):
            if time.time() > deadline:
                raise RuntimeError("%s: the second subscriber got nothing" % s.kernel.label)
            s.run(s.kernel.code["trivial"])
        return stdout_seconds(s, s.kernel.code["stopped"][1], STOPPED_BYTES,
                              "the print beside a stopped reader")
    finally:
        stopped.close()


def fresh_firsts(ksm, kernel, samples):
    """The first plot and the first value of a fresh kernel, each sent as soon
    as a front end takes the kernel for ready (a kernel_info_reply, and its
    status on iopub), as Run All sends them: each in a kernel of its own."""
    add = lambda k, v: samples.setdefault(k, []).append(v)
    for key in ("first_plot", "first_value"):
        if key == "first_plot" and not kernel.plot:
            continue
        s = Session(ksm, kernel)
        try:
            shown = []
            wanted = ("display_data",) if key == "first_plot" else ("execute_result", "display_data")

            def on(msg, t):
                if msg["msg_type"] in wanted and not shown:
                    shown.append(t)

            code = kernel.code["plot"][1] if key == "first_plot" else kernel.code["first_value"]
            _, t0, _ = s.run(code, on)
            if not shown:
                raise RuntimeError("%s: %s showed nothing" % (kernel.label, key))
            add(key, (shown[0] - t0) * 1e3)
        finally:
            s.stop()


def memory_session(ksm, kernel, samples, cells):
    """RSS after `cells` mixed cells (print, plot, data frame in turn) and
    after a tenth of them, each read after a short idle: what a long session
    keeps. The cells go through bare sockets, whose client reads every
    message, with the session's own client disconnected."""
    add = lambda k, v: samples.setdefault(k, []).append(v)
    s = Session(ksm, kernel)
    s.kc.stop_channels()
    client = raw_client.RawClient(s.km.get_connection_info())
    try:
        mixed = kernel.code["mixed"]
        for i in range(cells):
            client.execute(mixed[i % len(mixed)], reply_first=True)
            if i + 1 == cells // 10:
                time.sleep(0.5)
                add("rss_mixed_tenth", rss_mib(s.pid))
        time.sleep(0.5)
        add("rss_mixed", rss_mib(s.pid))
    finally:
        client.close()
        s.reconnect()
        s.stop()


METRICS = [
    # key, label, unit, better ("low" or "high")
    ("startup", "startup (to first kernel_info_reply)", "ms", "low"),
    ("rtt", "execute round trip, `1 + 1`, the worse of the two reading orders", "ms", "low"),
    ("rtt_iopub", "the same, client reads iopub first", "ms", "low"),
    ("rtt_reply", "the same, client reads the reply first", "ms", "low"),
    ("raw", "execute round trip over bare sockets, the worse of the two reading orders", "ms", "low"),
    ("raw_iopub", "the same, iopub first", "ms", "low"),
    ("raw_reply", "the same, reply first", "ms", "low"),
    ("cpu", "kernel CPU per `1 + 1` request (all threads)", "ms", "low"),
    ("small", "20,000 small writes (`cat(\"x\\n\")`), request to reply and idle", "ms", "low"),
    ("small_null", "the same writes into a null connection (the language's own cost)", "ms", "low"),
    ("bulk", "throughput, one 10 MB write", "MB/s", "high"),
    ("bulk200", "throughput, one 200 MB write", "MB/s", "high"),
    ("stopped", "a 50 MB print with a second, stopped front end attached", "ms", "low"),
    ("first", "time to first output (print, then compute)", "ms", "low"),
    ("hb", "heartbeats answered within 100 ms, busy 5 s", "%", "high"),
    ("plot", "one base plot, request to display_data", "ms", "low"),
    ("plot_svg", "the same, SVG only (`corvane.plot.png_fallback = FALSE`)", "ms", "low"),
    ("first_plot", "first plot of a fresh kernel, request to display_data", "ms", "low"),
    ("first_value", "first value of a fresh kernel (`1:10`), request to result", "ms", "low"),
    ("values100", "a cell of 100 visible values (`1; 2; ...; 100`)", "ms", "low"),
    ("displays100", "the same 100 values shown from one expression (`for (i in 1:100) display(i)`)", "ms", "low"),
    ("per_value", "cost per value of the 100-value cell beyond one round trip", "us", "low"),
    ("mark", "cost per ordering point (a top-level value) beyond publishing the values", "us", "low"),
    ("frame", "first data frame after start (1 s idle), request to result", "ms", "low"),
    ("first_cell", "first cell as soon as the kernel is ready (stored in history)", "ms", "low"),
    ("second_cell", "the second cell, right after the first", "ms", "low"),
    ("rss_start", "idle RSS after start (1 s idle)", "MiB", "low"),
    ("rss_100", "idle RSS after 100 requests", "MiB", "low"),
    ("rss_1000", "idle RSS after 1,000 requests", "MiB", "low"),
    ("rss_mixed_tenth", "idle RSS after 1,000 mixed cells (print, plot, data frame)", "MiB", "low"),
    ("rss_mixed", "idle RSS after 10,000 mixed cells (print, plot, data frame)", "MiB", "low"),
]
RSS_ROWS = ("rss_start", "rss_100", "rss_1000", "rss_mixed_tenth", "rss_mixed")


def measure_values(s):
    code = "; ".join(str(i) for i in range(1, 101))
    return s.run(code)[0]


# The same values built and published without a top-level expression each:
# what the 100-value cell costs beyond this is what its 100 ordering points
# (evaluating, ordering and checking the output after each expression) cost.
def measure_displays(s):
    return s.run("for (i in 1:100) CorvaneKernel::display(i)")[0]


FIRST_CELL = "x <- c(1, 2, 3)\nsum(x)"


def first_cells(ksm, kernel, samples):
    """A user's first two cells, each sent as soon as the previous answer (the
    first one right after the kernel_info_reply that tells the kernel is
    ready), stored in the history as a front end stores them: nothing the
    kernel does once at start may hold up the first cell."""
    km = KernelManager(kernel_name=kernel.spec_name, kernel_spec_manager=ksm)
    km.start_kernel()
    kc = km.client()
    kc.start_channels()

    def answer(msg_id):
        while next_msg(kc.get_shell_msg, 60)["parent_header"].get("msg_id") != msg_id:
            pass

    try:
        answer(kc.kernel_info())
        times = []
        for _ in range(2):
            t0 = time.perf_counter()
            answer(kc.execute(FIRST_CELL, store_history=True))
            times.append(time.perf_counter() - t0)
        samples.setdefault("first_cell", []).append(times[0] * 1e3)
        samples.setdefault("second_cell", []).append(times[1] * 1e3)
    finally:
        kc.stop_channels()
        km.shutdown_kernel(now=True)


# The control channel while the kernel computes: interrupt and shutdown
# requests during a sleep and a busy loop, usage requests while busy.
CONTROL_CODE = {
    "corvane": {"sleep": 'cat("started\\n"); Sys.sleep(30)',
                "loop": 'cat("started\\n"); repeat { x <- sqrt(2) }'},
    "python": {"sleep": "import time\nprint('started', flush=True)\ntime.sleep(30)",
               "loop": "print('started', flush=True)\nwhile True:\n    x = 2 ** 0.5"},
}
CONTROL_METRICS = [
    ("int_sleep_reply", "interrupt_request during a 30 s sleep: reply", "ms", "low"),
    ("int_sleep_stop", "interrupt_request during a 30 s sleep: cell stopped", "ms", "low"),
    ("int_loop_reply", "interrupt_request during a busy loop: reply", "ms", "low"),
    ("int_loop_stop", "interrupt_request during a busy loop: cell stopped", "ms", "low"),
    ("shut_reply", "shutdown_request while busy: reply", "ms", "low"),
    ("shut_gone", "shutdown_request while busy: process gone", "ms", "low"),
    ("usage_busy", "usage_request round trip while busy (median of 20)", "ms", "low"),
]
USAGE_REQUESTS = 20


def start_control_cell(s, kind):
    """Starts a cell that runs until interrupted; returns once it printed."""
    msg_id = s.kc.execute(CONTROL_CODE[s.kernel.key][kind], store_history=False)
    while True:
        msg = next_msg(s.kc.get_iopub_msg, 60)
        if msg["parent_header"].get("msg_id") == msg_id and msg["msg_type"] == "stream":
            return msg_id


def send_control(s, msg_type, content=None):
    msg = s.kc.session.msg(msg_type, content or {})
    t0 = time.perf_counter()
    s.kc.control_channel.send(msg)
    return msg["header"]["msg_id"], t0


def await_replies(s, wanted, timeout=60):
    """Waits on shell and control together; returns {msg_id: arrival time}."""
    poller = zmq.Poller()
    channels = ((s.kc.shell_channel, s.kc.get_shell_msg),
                (s.kc.control_channel, s.kc.get_control_msg))
    for channel, _ in channels:
        poller.register(channel.socket, zmq.POLLIN)
    seen = {}
    deadline = time.time() + timeout
    while len(seen) < len(wanted):
        if time.time() > deadline:
            raise RuntimeError("%s: no reply to %s" % (s.kernel.label, wanted))
        ready = dict(poller.poll(100))
        for channel, get in channels:
            if channel.socket in ready:
                msg = get(timeout=0)
                parent = msg["parent_header"].get("msg_id")
                if parent in wanted and parent not in seen:
                    seen[parent] = time.perf_counter()
    return seen


def measure_interrupt(s, kind):
    cell = start_control_cell(s, kind)
    msg_id, t0 = send_control(s, "interrupt_request")
    seen = await_replies(s, {msg_id, cell})
    # the kernel goes on: the next request is served (ipykernel may let a
    # late interrupt hit it: the one after is)
    try:
        s.run(s.kernel.code["trivial"])
    except RuntimeError:
        s.run(s.kernel.code["trivial"])
    return (seen[msg_id] - t0) * 1e3, (seen[cell] - t0) * 1e3


def measure_usage_busy(s):
    cell = start_control_cell(s, "loop")
    times = []
    for _ in range(USAGE_REQUESTS):
        msg_id, t0 = send_control(s, "usage_request")
        times.append((await_replies(s, {msg_id})[msg_id] - t0) * 1e3)
    msg_id, _ = send_control(s, "interrupt_request")
    await_replies(s, {msg_id, cell})
    return statistics.median(times)


def measure_shutdown_busy(ksm, kernel):
    s = Session(ksm, kernel)
    try:
        start_control_cell(s, "sleep")
        msg_id, t0 = send_control(s, "shutdown_request", {"restart": False})
        replied = await_replies(s, {msg_id})[msg_id]
        deadline = time.time() + 30
        while s.km.is_alive() and time.time() < deadline:
            time.sleep(0.002)
        gone = time.perf_counter()
        return (replied - t0) * 1e3, (gone - t0) * 1e3 if not s.km.is_alive() else None
    finally:
        s.stop()


def control_round(ksm, kernel, samples):
    add = lambda k, v: samples.setdefault(k, []).append(v)
    s = Session(ksm, kernel)
    try:
        for kind in ("sleep", "loop"):
            reply, stopped = measure_interrupt(s, kind)
            add("int_%s_reply" % kind, reply)
            add("int_%s_stop" % kind, stopped)
        add("usage_busy", measure_usage_busy(s))
    finally:
        s.stop()
    reply, gone = measure_shutdown_busy(ksm, kernel)
    add("shut_reply", reply)
    if gone is not None:
        add("shut_gone", gone)


def control_table(samples):
    """Our control figures against ipykernel's: (markdown, targets met)."""
    med = {k: {m[0]: (statistics.median(samples[k][m[0]]) if samples.get(k, {}).get(m[0]) else None)
               for m in CONTROL_METRICS} for k in ("corvane", "python")}
    c, py = med["corvane"], med["python"]
    goals = {
        "int_sleep_reply": ("<= 2x ipykernel", lambda: c["int_sleep_reply"] <= 2 * py["int_sleep_reply"]),
        "int_sleep_stop": ("<= 2x ipykernel", lambda: c["int_sleep_stop"] <= 2 * py["int_sleep_stop"]),
        "int_loop_reply": ("<= 2x ipykernel", lambda: c["int_loop_reply"] <= 2 * py["int_loop_reply"]),
        "int_loop_stop": ("<= 2x ipykernel", lambda: c["int_loop_stop"] <= 2 * py["int_loop_stop"]),
        "shut_reply": ("<= 2x ipykernel", lambda: c["shut_reply"] <= 2 * py["shut_reply"]),
        "shut_gone": ("<= 2000 ms", lambda: c["shut_gone"] <= 2000),
        "usage_busy": ("< 5 ms", lambda: c["usage_busy"] < 5),
    }
    lines = ["| measure | CorvaneKernel | ipykernel | vs ipykernel | target |",
             "|---|---:|---:|---:|---|"]
    for key, label, unit, _ in CONTROL_METRICS:
        text, ok = goals[key]
        try:
            met = "met" if ok() else "**missed**"
        except TypeError:
            met = "n/a"
        r = ratio(py[key], c[key])
        lines.append("| %s | %s | %s | %s | %s: %s |" % (
            label, fmt(c[key], unit), fmt(py[key], unit), "n/a" if r is None else "%.2fx" % r,
            text, met))
    return "\n".join(lines), med


def round_trips(s, n, add):
    """The round-trip rows: jupyter_client in both reading orders, bare
    sockets in both, and the kernel's CPU per request. Returns the
    iopub-first times of jupyter_client."""
    iopub = measure_roundtrips(s, n)
    reply = measure_roundtrips(s, n, reply_first=True)
    add("rtt_iopub", statistics.median(iopub) * 1e3)
    add("rtt_reply", statistics.median(reply) * 1e3)
    add("rtt", max(statistics.median(iopub), statistics.median(reply)) * 1e3)
    raw = measure_raw(s, n)
    for key, value in raw.items():
        add(key, value)
    add("raw", max(raw["raw_iopub"], raw["raw_reply"]))
    return iopub


def one_round(ksm, kernel, samples, quick):
    s = Session(ksm, kernel)
    try:
        add = lambda k, v: samples.setdefault(k, []).append(v)
        n = 100 if quick else MEMORY_REQUESTS
        if kernel.key == "null":
            add("startup", s.startup * 1e3)
            round_trips(s, n, add)
            return
        add("startup", s.startup * 1e3)
        # idle, as before a user's first cell: the kernel may do its idle work
        time.sleep(FRAME_IDLE)
        add("rss_start", rss_mib(s.pid))
        if kernel.code.get("frame"):
            add("frame", measure_first_frame(s) * 1e3)
        # RSS after the first tenth too: it tells the growth of R's heap up
        # to its collection threshold from growth that goes on.
        rtts = measure_roundtrips(s, n // 10)
        time.sleep(0.5)
        add("rss_100", rss_mib(s.pid))
        rtts += round_trips(s, n - n // 10, add)
        time.sleep(0.5)
        add("rss_1000", rss_mib(s.pid))
        add("small", measure_small(s, "small") * 1e3)
        add("small_null", measure_small(s, "small_null") * 1e3)
        add("bulk", measure_stream(s, "bulk", BULK_BYTES))
        add("bulk200", measure_stream(s, "bulk200", BIG_BULK_BYTES))
        add("stopped", measure_stopped_reader(s) * 1e3)
        add("first", measure_first_output(s) * 1e3)
        add("hb", measure_heartbeat(s))
        if kernel.plot:
            for _ in range(3):
                add("plot", measure_plot(s) * 1e3)
            if kernel.key == "corvane":
                for _ in range(3):
                    add("plot_svg", measure_plot_svg_only(s) * 1e3)
        if kernel.key != "python":
            values = [measure_values(s) * 1e3 for _ in range(3)]
            for v in values:
                add("values100", v)
            # every value is an ordering point: what it costs beyond the
            # cell's round trip, per value
            add("per_value", 1e3 * (statistics.median(values) - 1e3 * statistics.median(rtts)) / 100)
            if kernel.key == "corvane":
                displays = [measure_displays(s) * 1e3 for _ in range(3)]
                for d in displays:
                    add("displays100", d)
                add("mark", 1e3 * (statistics.median(values) - statistics.median(displays)) / 100)
    finally:
        s.stop()


def fmt(value, unit):
    if value is None:
        return "n/a"
    if unit == "%":
        return "%.0f %%" % value
    if value >= 100:
        return "%.0f %s" % (value, unit)
    if value >= 10:
        return "%.1f %s" % (value, unit)
    return "%.2f %s" % (value, unit)


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def targets(m):
    """Our targets against the same run's figures: (label, met)."""
    c, ir, py, floor = m["corvane"], m["ir"], m["python"], m["null"]
    out = {}

    def check(key, text, ok):
        out[key] = (text, ok)

    def against(key, base, factor, name):
        if c[key] and base[key]:
            check(key, "<= %gx %s (%.2fx)" % (factor, name, c[key] / base[key]),
                  c[key] <= factor * base[key])

    against("rtt", floor, 1.1, "the no-work kernel")
    against("raw", floor, 1.5, "the no-work kernel")
    against("cpu", floor, 2.0, "the no-work kernel")
    if c["mark"] is not None:
        check("mark", "<= 200 us", c["mark"] <= 200)
    if c["small"] and c["small_null"]:
        check("small", "<= 1.1x R's own cat into a null connection (%.2fx)" % (
            c["small"] / c["small_null"]), c["small"] <= 1.1 * c["small_null"])
    for key in ("bulk", "bulk200"):
        if c[key] and py[key]:
            check(key, ">= 1.8x ipykernel", c[key] >= 1.8 * py[key])
    if c["stopped"] and py["stopped"]:
        check("stopped", "<= ipykernel", c["stopped"] <= py["stopped"])
    if c["hb"] is not None:
        check("hb", "100 %", c["hb"] >= 100.0)
    if c["plot"] and ir["plot"]:
        check("plot", "<= 1/4 of IRkernel", c["plot"] <= ir["plot"] / 4)
    against("first_plot", ir, 1.2, "IRkernel")
    against("first_value", ir, 1.2, "IRkernel")
    if c["frame"] is not None:
        check("frame", "<= 150 ms", c["frame"] <= 150)
    against("startup", ir, 0.6, "IRkernel")
    against("first_cell", ir, 1.2, "IRkernel's first cell")
    if c["rss_start"] and ir["rss_start"]:
        check("rss_start", "<= IRkernel", c["rss_start"] <= ir["rss_start"])
    if c["rss_1000"] and c["rss_start"]:
        check("rss_1000", "within 5 % of after start",
              abs(c["rss_1000"] - c["rss_start"]) <= 0.05 * c["rss_start"])
    if c["rss_mixed"] and ir["rss_mixed"]:
        check("rss_mixed", "<= IRkernel", c["rss_mixed"] <= ir["rss_mixed"])
    if c["rss_mixed"] and c["rss_mixed_tenth"]:
        check("rss_mixed_tenth", "10,000 cells within 5 %% of 1,000 (%+.1f %%)" % (
            100 * (c["rss_mixed"] / c["rss_mixed_tenth"] - 1)),
              abs(c["rss_mixed"] - c["rss_mixed_tenth"]) <= 0.05 * c["rss_mixed_tenth"])
    return out


# Why a row misses its target, as measured on this code (profiles with Rprof
# and the kernel's own figures); shown beside the row only while it misses.
CAUSES = {
    "startup": "R's own start and the package's imports, and the display path "
               "(repr, ragg, a first page) loaded before kernel_info_reply so that the "
               "first plot and first value meet theirs",
    "rtt": "the package's R code per request: R's thread takes 74 % of the kernel's "
           "CPU, mostly in R's interpreter (condition handlers and restarts, the value's "
           "bundle, the stream checks); the library's own code is 5 % (perf, 3,000 requests)",
    "raw": "the same per-request R work as the round trip above",
    "cpu": "the same per-request R work as the round trip above",
    "stopped": "a stopped reader is given up after 1 s without progress, once; "
               "ipykernel drops for it at once",
    "plot": "the PNG drawn beside the SVG so that exports keep the plot "
            "(corvane.plot.png_fallback): ragg's PNG is most of the plot's time; "
            "see the SVG-only row",
    "rss_start": "the display path loaded before the first request (see start-up)",
    "rss_1000": "the first data frame, shown between the two readings, and R's heap "
                "growing to its collection threshold; IRkernel grows alike, and both "
                "stay flat from 100 to 1,000 requests",
    "small": "at the edge of run-to-run noise (1.09x in the run before this one): "
             "the library adds some 7 ms to R's own 62",
}


def table(medians, kernels, rounds):
    t = targets(medians)
    lines = ["| measure | CorvaneKernel | IRkernel | ipykernel | no-work kernel | vs IRkernel | vs ipykernel | target |",
             "|---|---:|---:|---:|---:|---:|---:|---|"]
    for key, label, unit, better in METRICS:
        c, ir, py, floor = (medians[k][key] for k in ("corvane", "ir", "python", "null"))
        # Ratios read as "times better" for every row.
        def times(a, b):
            r = ratio(a, b) if better == "high" else ratio(b, a)
            return "n/a" if r is None else "%.2fx" % r
        if key == "hb" or key in RSS_ROWS:
            vs_ir, vs_py = (("%.2f" % ratio(c, ir)) if ratio(c, ir) else "n/a",
                            ("%.2f" % ratio(c, py)) if ratio(c, py) else "n/a")
        else:
            vs_ir, vs_py = times(c, ir), times(c, py)
        target = ""
        if key in t:
            target = "%s: %s" % (t[key][0], "met" if t[key][1] else "**missed**")
            if not t[key][1] and key in CAUSES:
                target += " (cause: %s)" % CAUSES[key]
        lines.append("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
            label, fmt(c, unit), fmt(ir, unit), fmt(py, unit), fmt(floor, unit), vs_ir, vs_py, target))
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--startups", type=int, default=2,
                    help="extra start-ups per kernel and round, startup only")
    ap.add_argument("--quick", action="store_true", help="100 requests instead of 1,000")
    ap.add_argument("--first-cells", type=int, default=3,
                    help="fresh kernels per R kernel and round for the first-cell figures")
    ap.add_argument("--memory-cells", type=int, default=MEMORY_CELLS,
                    help="mixed cells of the long-session memory row, one session per kernel"
                         " (0: leave the row out)")
    ap.add_argument("--only", default="", help="comma-separated subset: corvane,ir,python,null")
    ap.add_argument("--out", default=str(RESULTS))
    ap.add_argument("--retable", action="store_true",
                    help="rewrite the table of latest.md from latest.csv, measuring nothing"
                         " (after a change to the targets or their causes)")
    ap.add_argument("--control-only", action="store_true",
                    help="only the control channel figures (CorvaneKernel and ipykernel)")
    ap.add_argument("--no-control", action="store_true",
                    help="leave out the control channel figures (control.md)")
    args = ap.parse_args()
    if args.retable:
        return retable(Path(args.out))
    if args.control_only:
        return control_main(args)

    root = Path(tempfile.mkdtemp(prefix="corvane-bench-"))
    try:
        ksm = write_specs(root)
        kernels = [Kernel("corvane", "CorvaneKernel", "bench-corvane", R_CODE),
                   Kernel("ir", "IRkernel", "bench-ir", R_CODE),
                   Kernel("python", "ipykernel", "bench-python", PY_CODE, plot=have_matplotlib()),
                   Kernel("null", "no-work kernel", "bench-null", PY_CODE, plot=False)]
        if args.only:
            keep = set(args.only.split(","))
            kernels = [k for k in kernels if k.key in keep]
        samples = {k.key: {} for k in kernels}
        started = time.time()
        for r in range(args.rounds):
            for k in kernels:
                print("round %d/%d: %s" % (r + 1, args.rounds, k.label), file=sys.stderr, flush=True)
                try:
                    one_round(ksm, k, samples[k.key], args.quick)
                except (Empty, RuntimeError) as e:
                    # The no-work kernel (a bare loop, not ours) has been seen
                    # to stop answering mid-round; its floor is taken again in
                    # a fresh session. Any other kernel's failure ends the run.
                    if k.key != "null":
                        raise
                    print("round %d/%d: the no-work kernel stopped answering (%r); once more"
                          % (r + 1, args.rounds, e), file=sys.stderr, flush=True)
                    one_round(ksm, k, samples[k.key], args.quick)
                if k.key in ("corvane", "ir"):
                    for _ in range(args.first_cells):
                        first_cells(ksm, k, samples[k.key])
                fresh_firsts(ksm, k, samples[k.key])
                for _ in range(args.startups if k.key != "null" else 0):
                    s = Session(ksm, k)
                    samples[k.key]["startup"].append(s.startup * 1e3)
                    s.stop()
        # One long session per kernel, after the rounds: it takes minutes
        # where a round takes seconds.
        if args.memory_cells > 0:
            for k in kernels:
                print("memory: %s, %d cells" % (k.label, args.memory_cells), file=sys.stderr, flush=True)
                memory_session(ksm, k, samples[k.key], args.memory_cells)
        elapsed = time.time() - started
    finally:
        shutil.rmtree(root, ignore_errors=True)

    medians = {}
    for key in ("corvane", "ir", "python", "null"):
        medians[key] = {m[0]: (statistics.median(samples[key][m[0]])
                               if key in samples and samples[key].get(m[0]) else None)
                        for m in METRICS}
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    with open(out / "latest.csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["measure", "unit", "better", "kernel", "median", "runs"])
        for key, _, unit, better in METRICS:
            for k in ("corvane", "ir", "python", "null"):
                runs = samples.get(k, {}).get(key, [])
                w.writerow([key, unit, better, k,
                            "" if medians[k][key] is None else "%.6g" % medians[k][key], len(runs)])
    chart = out / "latest.png"
    # the chart is drawn against IRkernel, which a subset run may leave out
    subprocess.run(["Rscript", str(HERE / "chart.R"), str(out / "latest.csv"), str(chart)],
                   check=any(k.key == "ir" for k in kernels))

    text = table(medians, kernels, args.rounds)
    versions = subprocess.run(
        ["Rscript", "-e", 'cat(R.version.string, "; CorvaneKernel", format(packageVersion("CorvaneKernel")),'
         ' "; IRkernel", format(packageVersion("IRkernel")), "\\n")'],
        capture_output=True, text=True).stdout.strip()
    import ipykernel
    import jupyter_client
    doc = ["# Kernel benchmark", "",
           "Generated by `make bench` (bench/kernels/run.py) on %s, %d CPUs, in %.0f s." % (
               time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), os.cpu_count(), elapsed),
           "%s; ipykernel %s on Python %s; client jupyter_client %s." % (
               versions, ipykernel.__version__, sys.version.split()[0], jupyter_client.__version__),
           "",
           "Every figure is the median over %d rounds, the kernels interleaved in each round "
           "(start-up: %d start-ups per kernel; round trip: the median of %d requests in each "
           "round and reading order, through jupyter_client and over bare sockets; kernel CPU: "
           "over the bare-socket requests; plot: 3 per round; first plot and first value: a "
           "fresh kernel each per round). The rows of %d mixed cells come from one session per "
           "kernel after the rounds. \"vs\" columns: how many times better CorvaneKernel is "
           "(above 1 is better); for the heartbeat and memory rows, the plain ratio." % (
               args.rounds, args.rounds * (1 + args.startups),
               100 if args.quick else MEMORY_REQUESTS, args.memory_cells),
           "",
           text, "",
           "ipykernel's plot row is n/a when matplotlib is not installed." if not any(
               k.key == "python" and k.plot for k in kernels) else "",
           "", "![chart](latest.png)", ""]
    (out / "latest.md").write_text("\n".join(doc))
    print(text)
    if not args.no_control:
        control_main(args)


def retable(out):
    """latest.md's table again from the medians latest.csv holds."""
    medians = {k: {m[0]: None for m in METRICS} for k in ("corvane", "ir", "python", "null")}
    with open(out / "latest.csv", newline="") as f:
        for row in csv.DictReader(f):
            if row["measure"] in medians[row["kernel"]] and row["median"]:
                medians[row["kernel"]][row["measure"]] = float(row["median"])
    text = table(medians, None, None)
    doc = (out / "latest.md").read_text().split("\n")
    start = next(i for i, line in enumerate(doc) if line.startswith("| measure |"))
    end = next(i for i in range(start, len(doc)) if not doc[i].startswith("|"))
    (out / "latest.md").write_text("\n".join(doc[:start] + [text] + doc[end:]))
    print(text)


def control_main(args):
    root = Path(tempfile.mkdtemp(prefix="corvane-bench-"))
    try:
        ksm = write_specs(root)
        kernels = [Kernel("corvane", "CorvaneKernel", "bench-corvane", R_CODE),
                   Kernel("python", "ipykernel", "bench-python", PY_CODE)]
        if args.only:
            kernels = [k for k in kernels if k.key in set(args.only.split(","))]
        samples = {k.key: {} for k in kernels}
        for r in range(args.rounds):
            for k in kernels:
                print("control round %d/%d: %s" % (r + 1, args.rounds, k.label),
                      file=sys.stderr, flush=True)
                control_round(ksm, k, samples[k.key])
    finally:
        shutil.rmtree(root, ignore_errors=True)
    text, _ = control_table(samples)
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    (out / "control.md").write_text("\n".join([
        "# Control channel benchmark", "",
        "Generated by bench/kernels/run.py --control-only on %s, %d CPUs; medians over %d rounds "
        "(usage: the median of %d requests per round)." % (
            time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), os.cpu_count(), args.rounds,
            USAGE_REQUESTS),
        "", text, ""]))
    print(text)


if __name__ == "__main__":
    main()
