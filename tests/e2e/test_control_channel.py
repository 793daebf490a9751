"""The control channel while R computes, with the kernel spec in message
mode (as remote launchers and gateways use it) and in signal mode: interrupt,
shutdown, restart and usage requests are answered at once; and how the
kernel starts, or fails to, where a launcher puts it."""
import json
import os
import signal
import socket
import subprocess
import sys

import pytest
from jupyter_client import BlockingKernelClient
from jupyter_client.connect import write_connection_file

from conftest import (TIMEOUT, command_of, descendants, iopub_until, pid_gone, reply_to, send_request,
                      started_kernel, wait_for)

R_ARGV = ["R", "--no-echo", "--no-restore", "--no-save", "-e", "CorvaneKernel::main()", "--args"]
CHANNELS = {"shell": "shell_port", "control": "control_port", "stdin": "stdin_port",
            "heartbeat": "hb_port", "iopub": "iopub_port"}


@pytest.fixture(scope="module")
def message_mode_path(tmp_path_factory):
    """A private Jupyter path with the kernel spec "corvane-message", written
    by installspec(interrupt_mode = "message")."""
    root = tmp_path_factory.mktemp("message-mode")
    env = dict(os.environ, JUPYTER_DATA_DIR=str(root))
    subprocess.run(["Rscript", "-e", 'CorvaneKernel::installspec(name = "corvane-message", '
                    'interrupt_mode = "message")'], env=env, check=True, timeout=TIMEOUT)
    spec = json.loads((root / "kernels" / "corvane-message" / "kernel.json").read_text())
    assert spec["interrupt_mode"] == "message"
    return str(root)


@pytest.fixture(params=["message", "signal"])
def kernel(request, message_mode_path, monkeypatch):
    monkeypatch.setenv("JUPYTER_PATH", message_mode_path)
    name = "corvane-message" if request.param == "message" else "corvane"
    with started_kernel(name) as (km, kc):
        assert km.kernel_spec.interrupt_mode == request.param
        yield km, kc


def start_cell(kc, code, **kwargs):
    """Executes `code`, which prints "started" first; returns once it has."""
    msg_id = kc.execute('cat("started\\n"); ' + code, **kwargs)
    iopub_until(kc, msg_id, lambda m: m["msg_type"] == "stream" and "started" in m["content"]["text"])
    return msg_id


def assert_works(kc):
    reply = kc.execute_interactive("cat(6 * 7)", timeout=TIMEOUT)
    assert reply["content"]["status"] == "ok"


# Cells that run for ten minutes unless interrupted: R code, a sleep,
# compiled code that checks for interrupts, a plot being drawn, and a shell
# command: its child gets the interrupt, as from a front end's signal to the
# kernel's process group, and R's system() returns as it ends (so the cell
# itself goes on, and ends well).
BUSY_CELLS = {
    "sleep": ("Sys.sleep(600)", "error"),
    "r_loop": ("repeat { x <- sqrt(2) }", "error"),
    "compiled": ("for (i in 1:1e6) x <- sort(runif(1e6))", "error"),
    "plot": ("plot(1:10); for (i in 1:1e7) points(runif(1), runif(1))", "error"),
    "child": ('system("sleep 600")', "ok"),
}


@pytest.mark.parametrize("cell", sorted(BUSY_CELLS))
def test_interrupt_request_is_answered_while_busy_and_stops_the_cell(kernel, cell):
    km, kc = kernel
    code, status = BUSY_CELLS[cell]
    msg_id = start_cell(kc, code)
    if cell == "child":
        # the shell command has started
        wait_for(lambda: any(command_of(c) == [b"sleep", b"600"]
                               for c in descendants(km.provisioner.process.pid)),
                   "the cell's child did not start")
    reply = reply_to(kc, send_request(kc, "interrupt_request", channel="control"), channel="control")
    assert reply["msg_type"] == "interrupt_reply"
    assert reply["content"]["status"] == "ok"
    executed = reply_to(kc, msg_id)
    assert executed["content"]["status"] == status
    if status == "error":
        assert executed["content"]["ename"] == "interrupt"
    assert_works(kc)


def test_interrupt_request_stops_a_wait_for_input(kernel):
    km, kc = kernel
    msg_id = kc.execute('readline("name? ")', allow_stdin=True)
    prompt = kc.get_stdin_msg(timeout=TIMEOUT)
    assert prompt["msg_type"] == "input_request"
    reply_to(kc, send_request(kc, "interrupt_request", channel="control"), channel="control")
    assert reply_to(kc, msg_id)["content"]["status"] == "error"
    assert_works(kc)


def test_interrupt_manager_in_message_mode_stops_the_cell(kernel):
    """jupyter_client's own interrupt, whichever mode the kernel spec names."""
    km, kc = kernel
    msg_id = start_cell(kc, "Sys.sleep(600)")
    km.interrupt_kernel()
    assert reply_to(kc, msg_id)["content"]["ename"] == "interrupt"
    assert_works(kc)


def test_interrupts_in_a_burst_stop_the_cell_and_no_later_one(kernel):
    km, kc = kernel
    msg_id = start_cell(kc, "Sys.sleep(600)")
    sent = [send_request(kc, "interrupt_request", channel="control") for _ in range(3)]
    for one in sent:
        assert reply_to(kc, one, channel="control")["content"]["status"] == "ok"
    assert reply_to(kc, msg_id)["content"]["ename"] == "interrupt"
    assert_works(kc)


@pytest.mark.parametrize("restart,cell", [
    (False, "Sys.sleep(600)"),
    (True, "Sys.sleep(600)"),
    # a cell that takes every interrupt: the kernel is ended all the same
    (False, "repeat tryCatch(Sys.sleep(600), interrupt = function(e) NULL)"),
])
def test_shutdown_while_busy_is_answered_and_the_process_ends_with_its_children(kernel, restart,
                                                                                  cell):
    km, kc = kernel
    outputs = []
    kc.execute_interactive('job <- parallel::mcparallel(Sys.sleep(600)); cat("child", job$pid)',
                           timeout=TIMEOUT, output_hook=outputs.append)
    text = "".join(m["content"]["text"] for m in outputs if m["msg_type"] == "stream")
    child = int(text.split()[1])
    start_cell(kc, cell)
    pid = km.provisioner.process.pid
    first = send_request(kc, "shutdown_request", {"restart": restart}, channel="control")
    # A second one while the first is handled does no harm (it may find the
    # process gone already: its reply is not waited for).
    send_request(kc, "shutdown_request", {"restart": restart}, channel="control")
    reply = reply_to(kc, first, channel="control")
    assert reply["msg_type"] == "shutdown_reply"
    assert reply["content"] == {"status": "ok", "restart": restart}
    wait_for(lambda: not km.is_alive(), "the kernel did not end")
    if "tryCatch" not in cell:
        # it ended by itself, not by a signal
        assert km.provisioner.process.returncode == 0
    assert pid_gone(pid)
    wait_for(lambda: pid_gone(child), "the kernel's child outlived it")


def test_restart_while_busy_starts_a_fresh_kernel(kernel):
    km, kc = kernel
    kc.execute_interactive("kept <- 1", timeout=TIMEOUT)
    old = km.provisioner.process.pid
    start_cell(kc, "Sys.sleep(600)")
    km.restart_kernel(now=False)
    assert pid_gone(old)
    kc.wait_for_ready(timeout=TIMEOUT)
    reply = kc.execute_interactive('exists("kept")', timeout=TIMEOUT)
    assert reply["content"]["status"] == "ok"
    assert_works(kc)


USAGE_FIELDS = {"hostname", "pid", "cpu_count", "kernel_cpu", "kernel_memory",
                "host_cpu_percent", "host_virtual_memory"}
MEMORY_FIELDS = {"total", "available", "percent", "used", "free"}


@pytest.mark.parametrize("busy", [False, True])
def test_usage_request_is_answered_busy_or_idle(kernel, busy):
    km, kc = kernel
    if busy:
        msg_id = start_cell(kc, "repeat { x <- sqrt(2) }")
    for _ in range(3):
        reply = reply_to(kc, send_request(kc, "usage_request", channel="control"), channel="control")
        content = reply["content"]
        assert reply["msg_type"] == "usage_reply"
        assert USAGE_FIELDS <= set(content)
        assert content["pid"] == km.provisioner.process.pid
        assert content["hostname"] == socket.gethostname()
        assert content["cpu_count"] >= 1
        assert content["kernel_memory"] > 10 * 2**20
        assert content["kernel_cpu"] >= 0
        assert MEMORY_FIELDS <= set(content["host_virtual_memory"])
        assert 0 < content["host_virtual_memory"]["available"] <= content["host_virtual_memory"]["total"]
    if busy:
        km.interrupt_kernel()
        assert reply_to(kc, msg_id)["content"]["status"] == "error"


def kernel_env():
    env = dict(os.environ)
    env.pop("JPY_PARENT_PID", None)
    return env


def launch(connection_file, env=None, **kwargs):
    return subprocess.Popen(R_ARGV + [connection_file], env=env or kernel_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)


def launched(path, write, env=None):
    """The kernel started on the connection file that `write(path)` makes,
    and its client. The file's ports were free when it was written, but on a
    busy machine another connection may take one before the kernel binds it:
    then the start is tried again on new ports."""
    for attempt in range(3):
        write(path)
        process = launch(path, env=env)
        try:
            return process, client_for(path, process)
        except AssertionError as e:
            if "Address already in use" not in str(e) or attempt == 2:
                raise


def client_for(connection_file, process=None):
    """A client of the kernel started on `connection_file` (by `process`),
    once the kernel has answered."""
    kc = BlockingKernelClient(connection_file=connection_file)
    kc.load_connection_file()
    # A client without a manager judges the kernel dead when a heartbeat
    # takes a second; on a loaded machine one can. What counts here is that
    # the kernel answers at all.
    kc.hb_channel.time_to_dead = 10
    kc.start_channels()
    try:
        kc.wait_for_ready(timeout=TIMEOUT)
    except RuntimeError:
        kc.stop_channels()
        if process is not None and process.poll() is not None:
            raise AssertionError("the kernel ended (%s): %s"
                                 % (process.returncode, process.stderr.read()))
        raise
    return kc


def assert_beats(kc):
    import zmq
    hb = zmq.Context.instance().socket(zmq.REQ)
    hb.linger = 0
    hb.connect(kc._make_url("hb"))
    try:
        hb.send(b"ping")
        assert hb.poll(TIMEOUT * 1000), "no heartbeat"
        assert hb.recv() == b"ping"
    finally:
        hb.close()


def end(process, kc):
    try:
        kc.shutdown()
        process.wait(timeout=TIMEOUT)
    finally:
        kc.stop_channels()
        if process.poll() is None:
            process.kill()
            process.wait()


@pytest.mark.parametrize("channel", sorted(CHANNELS))
def test_a_taken_port_ends_the_start_naming_the_channel(tmp_path, channel):
    path = str(tmp_path / "kernel.json")
    _, info = write_connection_file(path, ip="127.0.0.1", key=b"secret")
    port = info[CHANNELS[channel]]
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        holder.bind(("127.0.0.1", port))
        holder.listen()
        process = launch(path)
        _, err = process.communicate(timeout=TIMEOUT)
    finally:
        holder.close()
    assert process.returncode != 0
    assert "cannot bind the %s channel on tcp://127.0.0.1:%d" % (channel, port) in err


def ipv6_up():
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.parametrize("ip", ["0.0.0.0", "::"])
def test_the_kernel_binds_the_address_the_launcher_names(tmp_path, ip):
    """A launcher for remote clients names every interface; this host's
    client reaches the kernel through the loopback address."""
    if ip == "::" and not ipv6_up():
        pytest.skip("IPv6 is not up on this host")
    local = str(tmp_path / "local.json")
    write_connection_file(local, ip="127.0.0.1", key=b"secret")
    with open(local) as f:
        info = json.load(f)
    path = str(tmp_path / "kernel.json")
    with open(path, "w") as f:
        json.dump(dict(info, ip=ip), f)
    process = launch(path)
    kc = client_for(local, process)
    try:
        assert_beats(kc)
        assert kc.execute_interactive("1", timeout=TIMEOUT)["content"]["status"] == "ok"
        reply = reply_to(kc, send_request(kc, "usage_request", channel="control"), channel="control")
        assert reply["content"]["pid"] == process.pid
    finally:
        end(process, kc)


def test_ipc_transport_serves_every_channel(tmp_path):
    path = str(tmp_path / "kernel.json")
    write_connection_file(path, transport="ipc", ip=str(tmp_path / "k"), key=b"secret")
    process = launch(path)
    kc = client_for(path, process)
    outputs = []
    try:
        assert_beats(kc)
        reply = kc.execute_interactive('cat("over ipc\\n")', timeout=TIMEOUT,
                                       output_hook=outputs.append)
        assert reply["content"]["status"] == "ok"
        assert any(m["msg_type"] == "stream" and m["content"]["text"] == "over ipc\n"
                   for m in outputs)
        usage = reply_to(kc, send_request(kc, "usage_request", channel="control"), channel="control")
        assert usage["content"]["pid"] == process.pid
    finally:
        end(process, kc)


def test_a_parent_named_by_a_launcher_elsewhere_is_not_watched(tmp_path):
    """A launcher on another host forwarded JPY_PARENT_PID: the process it
    names does not exist here (or is someone else), and the kernel runs on."""
    gone = subprocess.Popen(["true"])
    gone.wait()
    process, kc = launched(str(tmp_path / "kernel.json"),
                           lambda path: write_connection_file(path, ip="127.0.0.1", key=b"secret"),
                           env=dict(kernel_env(), JPY_PARENT_PID=str(gone.pid)))
    outputs = []
    try:
        reply = kc.execute_interactive("cat(CorvaneKernel:::parent_alive())", timeout=TIMEOUT,
                                       output_hook=outputs.append)
        assert reply["content"]["status"] == "ok"
        assert [m["content"]["text"] for m in outputs if m["msg_type"] == "stream"] == ["TRUE"]
    finally:
        end(process, kc)


LAUNCHER = """
import os, subprocess, sys, time
env = dict(os.environ, JPY_PARENT_PID=str(os.getpid()))
kernel = subprocess.Popen(sys.argv[1:], env=env)
print(kernel.pid, flush=True)
time.sleep(600)
"""


def test_the_kernel_ends_when_the_launcher_that_started_it_dies(tmp_path):
    path = str(tmp_path / "kernel.json")
    write_connection_file(path, ip="127.0.0.1", key=b"secret")
    launcher = subprocess.Popen([sys.executable, "-c", LAUNCHER] + R_ARGV + [path],
                                stdout=subprocess.PIPE, text=True, env=kernel_env())
    pid = int(launcher.stdout.readline())
    kc = client_for(path)
    try:
        launcher.send_signal(signal.SIGKILL)
        launcher.wait()
        wait_for(lambda: pid_gone(pid), "the kernel outlived its launcher")
    finally:
        kc.stop_channels()
        if not pid_gone(pid):
            os.kill(pid, signal.SIGKILL)
