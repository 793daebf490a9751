"""What a cell may do to the R session that must not end the kernel: set time
limits, which apply to that cell only, and call quit(), which asks the front
end to leave while the kernel waits for a shutdown request."""
import time

import pytest

from conftest import execute, text_of


@pytest.fixture
def kernel(fresh_kernel):
    """Each test here has a kernel of its own."""
    return fresh_kernel

ASK_EXIT = {"source": "ask_exit", "keepkernel": False}


@pytest.mark.parametrize("code", [
    "setTimeLimit(elapsed = 1); Sys.sleep(3)",
    "setTimeLimit(elapsed = 1); while (TRUE) NULL",
    "setTimeLimit(elapsed = 1); repeat Sys.sleep(0.1)",
])
def test_the_cell_that_hits_its_time_limit_shows_the_error(kernel, code):
    km, kc = kernel
    _, reply, msgs = execute(kc, code)
    assert reply["content"]["status"] == "error", reply["content"]
    assert reply["content"]["evalue"] == "reached elapsed time limit"
    errors = [m["content"]["evalue"] for m in msgs if m["msg_type"] == "error"]
    assert errors == ["reached elapsed time limit"]
    # the limit ended with the cell: a longer one runs to its end
    _, reply, msgs = execute(kc, "Sys.sleep(1.5); cat('done\\n')")
    assert reply["content"]["status"] == "ok", reply["content"]
    assert text_of(msgs, "stdout") == "done\n"
    assert km.is_alive()


@pytest.mark.parametrize("code", [
    "setTimeLimit(elapsed = 2)",
    "setTimeLimit(cpu = 0.5)",
    "setSessionTimeLimit(elapsed = 2)",
])
def test_a_time_limit_left_in_place_does_not_reach_the_kernel(kernel, code):
    km, kc = kernel
    _, reply, _ = execute(kc, code)
    assert reply["content"]["status"] == "ok"
    time.sleep(3)   # idle past the limit: the kernel's own loop runs meanwhile
    assert km.is_alive()
    _, reply, msgs = execute(kc, "t0 <- Sys.time(); while (Sys.time() - t0 < 2.5) NULL; cat('ran\\n')")
    assert reply["content"]["status"] == "ok", reply["content"]
    assert text_of(msgs, "stdout") == "ran\n"


def test_quit_in_a_cell_asks_the_front_end_to_leave_and_shutdown_still_ends_it(kernel):
    km, kc = kernel
    for code in ('quit("no")', "q()", "base::quit(status = 3)", "cat('before\\n'); quit(); cat('after\\n')"):
        _, reply, msgs = execute(kc, code)
        assert reply["content"]["status"] == "ok", (code, reply["content"])
        assert reply["content"]["payload"] == [ASK_EXIT], code
        assert "shut it down from the front end" in text_of(msgs, "stderr"), code
        assert km.is_alive(), code
    assert text_of(msgs, "stdout") == "before\nafter\n"
    _, reply, msgs = execute(kc, "cat('still here\\n')")
    assert reply["content"]["payload"] == []
    assert text_of(msgs, "stdout") == "still here\n"

    process = km.provisioner.process
    kc.shutdown()
    reply = kc.get_control_msg(timeout=30)
    assert reply["msg_type"] == "shutdown_reply"
    km.finish_shutdown(waittime=20)
    assert not km.is_alive()
    # the kernel's own exit: it ended by itself, and with status 0
    assert process.returncode == 0
