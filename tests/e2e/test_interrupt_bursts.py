"""Bursts of interrupts at any moment: idle, in a running cell, while short
cells come and go (between cells, during replies) and while queued cells are
aborted. None may end the kernel, an interrupt while idle applies to nothing,
and the next cell runs normally."""
import os
import signal
import time

import pytest

from conftest import UNTIL_QUEUED, execute, reply_to, start_running, text_of


@pytest.fixture
def kernel(fresh_kernel):
    """Each test here has a kernel of its own."""
    return fresh_kernel

SPACINGS = [0, 0.001, 0.01, 0.05]


def senders(km):
    """Both ways a SIGINT reaches the kernel: straight to its process, and the
    way jupyter_client interrupts (its process group)."""
    pid = km.provisioner.pid
    return {"kill": lambda: os.kill(pid, signal.SIGINT), "client": km.interrupt_kernel}


def burst(send, spacing, count=5):
    for i in range(count):
        send()
        if spacing and i < count - 1:
            time.sleep(spacing)   # the spacing under test, not a wait for the kernel


def assert_runs_normally(km, kc):
    # long enough for an interrupt left pending to stop it
    _, reply, msgs = execute(kc, "Sys.sleep(0.2); cat('alive\\n')")
    assert reply["content"]["status"] == "ok", reply["content"]
    assert text_of(msgs, "stdout") == "alive\n"
    assert km.is_alive()


@pytest.mark.parametrize("spacing", SPACINGS)
def test_interrupt_bursts_never_end_the_kernel(kernel, spacing):
    km, kc = kernel
    for name, send in senders(km).items():
        for _ in range(2):
            burst(send, spacing)    # idle
            assert_runs_normally(km, kc)

        msg_id = start_running(kc, "Sys.sleep(30)")
        started = time.monotonic()
        burst(send, spacing)
        reply = reply_to(kc, msg_id, timeout=20)
        assert reply["content"]["status"] == "error", name
        assert reply["content"]["ename"] == "interrupt"
        assert reply["content"]["execution_count"] >= 1
        assert time.monotonic() - started < 10
        assert_runs_normally(km, kc)

        # short cells in flight: the burst lands in cells, between them and
        # while replies are posted; each cell still gets its reply (the
        # cells queued behind an interrupted one are aborted)
        ids = [kc.execute("cat('c\\n'); invisible(sum(1:1e5))") for _ in range(10)]
        burst(send, spacing)
        for msg_id in ids:
            assert reply_to(kc, msg_id)["content"]["status"] in ("ok", "error", "aborted")
        assert_runs_normally(km, kc)


def test_interrupts_while_queued_cells_are_aborted(kernel):
    km, kc = kernel
    for name, send in senders(km).items():
        # the cell fails once the first cell sent after it waits in the kernel's queue
        failing = kc.execute(UNTIL_QUEUED + "; stop('fails')")
        queued = [kc.execute("cat('must not run\\n')") for _ in range(20)]
        assert reply_to(kc, failing)["content"]["status"] == "error"
        burst(send, 0.001, count=10)
        statuses = [reply_to(kc, msg_id)["content"]["status"] for msg_id in queued]
        # the first was waiting, so it is aborted; a later one that reached the
        # kernel only after the failure (a loaded machine may hold it up) runs,
        # and may meet an interrupt; every one is answered
        assert statuses[0] == "aborted", (name, statuses)
        assert set(statuses) <= {"aborted", "ok", "error"}, (name, statuses)
        assert_runs_normally(km, kc)
