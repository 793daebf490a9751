"""`jupyter console --kernel corvane` driven like a user at a terminal."""
import os
import shutil

import pexpect
import pytest

TIMEOUT = 60


@pytest.fixture
def console(tmp_path):
    jupyter = shutil.which("jupyter-console")
    if jupyter is None:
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


def test_console_runs_r_code_interactively(console):
    console.sendline('x <- c(3, 4); sqrt(sum(x^2))')
    console.expect(r"Out\[1\]: \[1\] 5")
    console.expect(r"In \[2\]: ")

    console.sendline('cat("live from R\\n"); message("on stderr")')
    console.expect("live from R")
    console.expect("on stderr")
    console.expect(r"In \[3\]: ")

    console.sendline("stop('console error')")
    console.expect("console error")
    console.expect(r"In \[4\]: ")

    # the session kept its state through the error
    console.sendline("x * 2")
    console.expect(r"Out\[4\]: \[1\] 6 8")
    console.expect(r"In \[5\]: ")
