"""Input history outlives the kernel: a second session of the same user finds
what the first one ran, the way jupyter console's up-arrow looks for it."""
import os
import shutil

import pexpect
import pytest
from jupyter_client.manager import start_new_kernel

TIMEOUT = 60


def kernel_session(codes):
    """Starts a kernel and runs `codes` in it; returns its manager and client."""
    km, kc = start_new_kernel(kernel_name="corvane", startup_timeout=60)
    try:
        for code in codes:
            reply = kc.execute_interactive(code, timeout=TIMEOUT, output_hook=lambda msg: None)
            assert reply["content"]["status"] == "ok", reply["content"]
        return km, kc
    except BaseException:
        kc.stop_channels()
        km.shutdown_kernel(now=True)
        raise


def history(kc, **request):
    reply = kc.history(reply=True, timeout=TIMEOUT, raw=True, output=False, **request)
    assert reply["content"]["status"] == "ok", reply["content"]
    return [tuple(entry) for entry in reply["content"]["history"]]


def test_a_second_session_finds_the_first_sessions_inputs(tmp_path, monkeypatch):
    monkeypatch.setenv("JUPYTER_DATA_DIR", str(tmp_path))
    first_inputs = ["first_a <- 1", "first_b <- first_a + 1", "first_b * 10"]
    km, kc = kernel_session(first_inputs)
    first = history(kc, hist_access_type="tail", n=3)
    kc.stop_channels()
    km.shutdown_kernel()
    session = first[0][0]
    assert first == [(session, i + 1, code) for i, code in enumerate(first_inputs)]
    assert os.path.exists(tmp_path / "corvane_history.sqlite")

    km, kc = kernel_session(["second_a <- 2"])
    try:
        # newest last, across sessions
        assert history(kc, hist_access_type="tail", n=4) == first + [(session + 1, 1, "second_a <- 2")]
        # a range of the session before this one, by its number and counted back
        assert history(kc, hist_access_type="range", session=-1, start=2, stop=3) == [first[1]]
        assert history(kc, hist_access_type="range", session=session, start=1) == first
        assert history(kc, hist_access_type="range", session=0, start=1) == [(session + 1, 1, "second_a <- 2")]
        assert history(kc, hist_access_type="search", pattern="first_? <- *") == first[:2]
        assert history(kc, hist_access_type="search", pattern="*a*", n=1) == [(session + 1, 1, "second_a <- 2")]
        with_output = kc.history(reply=True, timeout=TIMEOUT, raw=True, output=True,
                                 hist_access_type="tail", n=1)["content"]["history"]
        assert with_output == [[session + 1, 1, ["second_a <- 2", None]]]
    finally:
        kc.stop_channels()
        km.shutdown_kernel(now=True)


def test_console_up_arrow_recalls_an_earlier_sessions_input(tmp_path):
    if shutil.which("jupyter-console") is None:
        pytest.skip("jupyter-console is not installed (Debian package jupyter-console)")
    env = dict(os.environ, JUPYTER_DATA_DIR=str(tmp_path), JUPYTER_RUNTIME_DIR=str(tmp_path),
               TERM="xterm")

    def console():
        child = pexpect.spawn("jupyter", ["console", "--kernel", "corvane", "--no-confirm-exit"],
                              env=env, encoding="utf-8", timeout=TIMEOUT, dimensions=(40, 120))
        child.expect(r"In \[")
        return child

    child = console()
    try:
        child.sendline("recalled_value <- 6 * 7; recalled_value")
        child.expect(r"\[1\] 42")
        # quit() in the console's cell: the console leaves, and shuts the kernel down
        child.expect(r"In \[")
        child.sendline("quit()")
        child.expect(pexpect.EOF)
    finally:
        child.close(force=True)

    child = console()
    try:
        # up-arrow: the first session's inputs, newest first
        child.send("\x1b[A")
        child.expect("quit")
        child.send("\x1b[A")
        child.expect("recalled_value")   # highlighted: escapes between tokens
        child.send("\r")
        child.expect(r"Out\[.*1.*\].*\[1\] 42")
        child.expect(r"In \[")
        child.sendline("quit()")
        child.expect(pexpect.EOF)
    finally:
        child.close(force=True)
