"""A launch that cannot work ends at once with one line naming the file and
what is wrong in it; a scheme the kernel signs with works end to end."""
import json
import os
import subprocess

import pytest

from conftest import TIMEOUT, run, start_retrying
from raw_peer import kernel_argv

GOOD = {"control_port": 50001, "hb_port": 50002, "iopub_port": 50003, "ip": "127.0.0.1",
        "key": "a-secret-key-0123", "shell_port": 50004, "signature_scheme": "hmac-sha256",
        "stdin_port": 50005, "transport": "tcp"}


def without(name):
    return json.dumps({k: v for k, v in GOOD.items() if k != name})


def having(**changes):
    return json.dumps(dict(GOOD, **changes))


# (case, file text or None for no file, what the one line says after the file's name)
BAD_LAUNCHES = [
    ("missing file", None, "cannot be read: No such file or directory"),
    ("empty file", "", "is empty"),
    ("not JSON", "{control_port: 1", "is not valid JSON"),
    ("a list", "[1, 2]", "must hold a JSON object, but holds array"),
    ("missing key", without("key"), '"key" is missing'),
    ("missing port", without("shell_port"), '"shell_port" is missing'),
    ("port as text", having(hb_port="50002"), '"hb_port" must be a number, but is string'),
    ("ip as number", having(ip=1), '"ip" must be a string, but is number'),
    ("md5", having(signature_scheme="hmac-md5"),
     '"signature_scheme" "hmac-md5" is not supported: the kernel signs with "hmac-sha256" or "hmac-sha512"'),
    ("rot13", having(signature_scheme="rot13"), '"signature_scheme" "rot13" is not supported'),
]


@pytest.mark.parametrize("case, text, reason", BAD_LAUNCHES, ids=[c[0] for c in BAD_LAUNCHES])
def test_a_bad_connection_file_ends_the_launch_with_one_clear_line(tmp_path, case, text, reason):
    path = str(tmp_path / "kernel-connection.json")
    if text is not None:
        with open(path, "w") as f:
            f.write(text)
    argv = [a.replace("{connection_file}", path) for a in kernel_argv()]
    result = subprocess.run(argv, capture_output=True, text=True, timeout=TIMEOUT,
                            stdin=subprocess.DEVNULL)
    assert result.returncode != 0
    assert 'connection file "%s": %s' % (path, reason) in result.stderr, result.stderr
    assert "a-secret-key" not in result.stdout + result.stderr


def test_a_kernel_signing_with_sha512_works(tmp_path):
    from jupyter_client.manager import KernelManager
    from jupyter_client.session import Session

    km = KernelManager(kernel_name="corvane", session=Session(signature_scheme="hmac-sha512"))
    kc = start_retrying(km)
    try:
        with open(km.connection_file) as f:
            assert json.load(f)["signature_scheme"] == "hmac-sha512"
        reply, msgs = run(kc, 'cat("signed\\n"); 6 * 7')
        assert reply["status"] == "ok"
        assert any(m["msg_type"] == "execute_result" and
                   m["content"]["data"]["text/plain"] == "[1] 42" for m in msgs)
        kc.stop_channels()
    finally:
        km.shutdown_kernel(now=True)


def test_a_crash_report_reaches_the_launchers_stderr(tmp_path):
    """R's report of a fatal signal in user code (its traceback) was written
    into the kernel's own capture of descriptor 2 and died with it."""
    from jupyter_client.manager import KernelManager

    log_path = tmp_path / "launcher-stderr.txt"
    with open(log_path, "wb") as log:
        km = KernelManager(kernel_name="corvane")
        kc = start_retrying(km, stdout=log, stderr=log)
        try:
            kc.execute("crashing_cell <- function() tools::pskill(Sys.getpid(), 11L); crashing_cell()")
            process = km.provisioner.process
            process.wait(TIMEOUT)
            assert process.returncode == -11
            kc.stop_channels()
        finally:
            if km.is_alive():
                km.shutdown_kernel(now=True)
    report = log_path.read_text(errors="replace")
    assert "*** caught segfault ***" in report, report[-2000:]
    assert "crashing_cell()" in report, report[-2000:]


def test_the_kernel_spec_runs_the_library_it_was_installed_from(tmp_path):
    """Installed into an R_LIBS library only, kernel.json ran another installed
    copy, or none, under a launcher without that R_LIBS. It also carries the
    log settings: at "debug" every request is a line of the log file."""
    lib = os.environ.get("R_LIBS", "").split(":")[0]
    if not lib:
        pytest.skip("the package is installed in R's own library, which every R finds")
    data = tmp_path / "jupyter"
    log_file = tmp_path / "kernel.log"
    subprocess.run(["Rscript", "-e", 'CorvaneKernel::installspec(name = "corvane-pinned", '
                    'log_level = "debug", log_file = "%s")' % log_file],
                   check=True, timeout=TIMEOUT, env=dict(os.environ, JUPYTER_DATA_DIR=str(data)))
    with open(data / "kernels" / "corvane-pinned" / "kernel.json") as f:
        assert json.load(f)["env"]["CORVANE_LIBRARY"] == os.path.realpath(lib)
    from jupyter_client.manager import KernelManager
    from jupyter_client.kernelspec import KernelSpecManager

    env = {k: v for k, v in os.environ.items() if k not in ("R_LIBS", "R_LIBS_USER")}
    km = KernelManager(kernel_name="corvane-pinned",
                       kernel_spec_manager=KernelSpecManager(kernel_dirs=[str(data / "kernels")]))
    kc = start_retrying(km, env=env)
    try:
        reply, msgs = run(kc, 'cat(dirname(find.package("CorvaneKernel")))')
        assert reply["status"] == "ok"
        assert "".join(m["content"]["text"] for m in msgs if m["msg_type"] == "stream") \
            == os.path.realpath(lib)
        kc.stop_channels()
    finally:
        km.shutdown_kernel(now=True)
    log = log_file.read_text()
    assert "CorvaneKernel " in log and "connection file " in log
    assert "shell <- execute_request " in log and "shell -> execute_reply ok" in log
    assert km.session.key.decode() not in log
