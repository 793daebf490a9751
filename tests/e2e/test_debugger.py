"""R's browser in a cell: its prompts come to the front end as input
requests, and each answer is a browser command or code run in its frame."""
import re

import pytest

from conftest import TIMEOUT, outputs_of, reply_to, run, run_answering, send_request, text_of

STEPPER = """
stepper <- function(start) {
  x <- start
  y <- x * 10
  z <- y + 1
  cat("z is", z, "\\n")
  invisible(z)
}
"""


@pytest.mark.parametrize("enter, answers", [
    ("f <- function(start) { browser(); x <- start; y <- x * 10; z <- y + 1; "
     "cat('z is', z, '\\n') }; f(4)", ["n", "n", "x", "c"]),
    (STEPPER + "debugonce(stepper); stepper(4)", ["n", "n", "x", "c"]),
    # the traced browser starts one step before the body
    (STEPPER + "trace(stepper, browser, print = FALSE); stepper(4); untrace(stepper)",
     ["n", "n", "n", "x", "c"]),
    # a breakpoint on line 4 of a sourced file: x is set, z not yet
    ("src <- tempfile(fileext = '.R'); writeLines(c('stepper <- function(start) {', "
     "'  x <- start', '  y <- x * 10', '  z <- y + 1', \"  cat('z is', z, '\\\\n')\", '}'), src); "
     "source(src, keep.source = TRUE); invisible(setBreakpoint(src, 4, verbose = FALSE)); "
     "stepper(4)", ["x", "c"]),
])
def test_the_browser_steps_prints_a_local_and_continues(kernel, enter, answers):
    _, kc = kernel
    prompts, reply, msgs = run_answering(kc, enter + "\ncat('after\\n')", answers)
    assert reply["status"] == "ok", reply
    assert all(p.startswith("Browse[") and p.endswith("]> ") for p in prompts), prompts
    out = text_of(msgs)
    # two steps on, x holds its value; after `c` the function and the rest of
    # the cell ran to the end
    assert "[1] 4\nz is 41 \n" in out, out
    assert out.endswith("after\n"), out


def test_where_help_and_an_empty_line_are_the_browser_s_own(kernel):
    _, kc = kernel
    code = STEPPER + "debugonce(stepper); stepper(2)"
    prompts, reply, msgs = run_answering(kc, code, ["where", "help", "", "ls()", "c"])
    assert reply["status"] == "ok", reply
    out = text_of(msgs)
    # `where` lists the cell's calls, innermost first, and none of the kernel's
    assert "where 1: stepper(2)\n\n" in out and "where 2" not in out, out
    assert "cont" in out and "Q" in out  # the help lists the commands
    # the empty line stepped once: x is not assigned yet
    assert 'debug at <text>#3: x <- start\n[1] "start"\n' in out, out
    assert "z is 21" in out


def test_q_ends_the_cell_and_nothing_after_it_runs(kernel):
    _, kc = kernel
    prompts, reply, msgs = run_answering(
        kc, "cat('before\\n'); f <- function() { browser(); cat('inside\\n') }; f(); "
            "cat('after\\n')\nassign('ran_on', TRUE)",
        ["Q"])
    assert prompts == ["Browse[1]> "]
    assert reply["status"] == "ok", reply
    out = text_of(msgs)
    assert "before" in out and "inside" not in out and "after" not in out
    assert not [m for m in msgs if m["msg_type"] == "error"]
    reply, msgs = run(kc, "cat(exists('ran_on'))")
    assert text_of(msgs) == "FALSE"


def test_an_error_at_the_prompt_returns_to_the_prompt(kernel):
    _, kc = kernel
    prompts, reply, msgs = run_answering(
        kc, "f <- function() { v <- 3; browser(); v * 2 }; f()",
        ["stop('typo')", "v + 1", "c"])
    assert prompts == ["Browse[1]> "] * 3
    assert reply["status"] == "ok", reply
    assert "typo" in text_of(msgs, "stderr")
    assert "[1] 4" in text_of(msgs)
    assert any(m["msg_type"] == "execute_result" and m["content"]["data"]["text/plain"] == "[1] 6"
               for m in msgs)


def test_an_interrupt_at_the_prompt_ends_the_cell_with_an_error(kernel):
    km, kc = kernel
    msg_id = kc.execute("f <- function() { browser(); cat('not reached\\n') }; f()",
                        allow_stdin=True)
    msg = kc.get_stdin_msg(timeout=TIMEOUT)
    assert msg["content"]["prompt"] == "Browse[1]> "
    km.interrupt_kernel()
    reply = reply_to(kc, msg_id)["content"]
    msgs = outputs_of(kc, msg_id)
    assert reply["status"] == "error"
    assert "not reached" not in text_of(msgs)
    # the kernel goes on, and the browser works again
    prompts, reply, msgs = run_answering(kc, "f <- function(k) { browser(); k }; f(7)", ["k", "c"])
    assert reply["status"] == "ok" and "[1] 7" in text_of(msgs)


def test_recover_offers_the_cell_s_frames_and_browses_the_one_chosen(kernel):
    _, kc = kernel
    code = ("options(error = recover)\n"
            "outer <- function(a) inner(a + 1)\n"
            "inner <- function(b) { local_b <- b * 2; stop('deep trouble') }\n"
            "outer(1)")
    prompts, reply, msgs = run_answering(kc, code, ["2", "local_b", "c", "0"])
    run(kc, "options(error = NULL)")
    assert prompts[0] == "Selection: " and prompts[1] == "Browse[1]> ", prompts
    assert prompts[3] == "Selection: "
    out = text_of(msgs)
    assert re.search(r"\n1: outer\(1\)\n2: .*inner\(a \+ 1\)\n", out), out
    assert "Called from: inner(a + 1)" in out, out
    assert "Enter a frame number, or 0 to exit" in out
    assert "[1] 4\n" in out
    assert reply["status"] == "error" and reply["evalue"] == "deep trouble"
    # the error is shown once: as the cell's error output
    assert "deep trouble" not in text_of(msgs, "stderr") + out
    assert [m["content"]["evalue"] for m in msgs if m["msg_type"] == "error"] == ["deep trouble"]


def test_without_stdin_the_browser_runs_through_with_a_note(kernel):
    _, kc = kernel
    code = (STEPPER + "debug(stepper); stepper(1); undebug(stepper)\n"
            "f <- function() { browser(); cat('went on\\n') }; f()")
    reply, msgs = run(kc, code)
    assert reply["status"] == "ok", reply
    out = text_of(msgs)
    assert "z is 11" in out and "went on" in out
    notes = [line for line in text_of(msgs, "stderr").splitlines() if "needs input" in line]
    assert len(notes) == 1, text_of(msgs, "stderr")
    # recover, too, goes on to the error
    reply, msgs = run(kc, "options(error = recover); stop('plain')")
    run(kc, "options(error = NULL)")
    assert reply["status"] == "error" and reply["evalue"] == "plain"


def test_the_browser_in_jupyter_console(console):
    child = console
    child.sendline("f <- function(v) { browser(); w <- v * 2; w + 1 }; f(21)")
    child.expect(r"Browse\[1\]> ")
    child.sendline("v")
    child.expect(r"\[1\] 21")
    child.expect(r"Browse\[1\]> ")
    child.sendline("n")
    # R itself counts the stepping browser one level deeper
    child.expect(r"debug at .*w <- v \* 2")
    child.expect(r"Browse\[2\]> ")
    child.sendline("c")
    child.expect(r"Out\[1\]: \[1\] 43")
    child.expect(r"In \[2\]: ")
    child.sendline("f(1)")
    child.expect(r"Browse\[1\]> ")
    child.sendline("Q")
    child.expect(r"In \[3\]: ")
    child.sendline("cat('still here\\n')")
    child.expect("still here")
    child.expect(r"In \[4\]: ")


@pytest.mark.parametrize("code, lines", [
    # a user's function named as R's own handler once was: every frame shows
    ("h <- function() stop('deep')\ng <- function() h()\ng()", ["1. g()", "2. h()", "3. stop(\"deep\")"]),
])
def test_tracebacks_tell_the_user_s_frames_by_origin_not_name(kernel, code, lines):
    _, kc = kernel
    reply, msgs = run(kc, code)
    assert reply["status"] == "error"
    assert reply["traceback"][1:] == lines, reply["traceback"]


def test_recover_offers_the_frames_of_a_function_named_h(kernel):
    _, kc = kernel
    code = ("options(error = recover)\n"
            "h <- function(b) { inner_h <- b; stop('in h') }\n"
            "g <- function(a) h(a + 1)\n"
            "g(1)")
    prompts, reply, msgs = run_answering(kc, code, ["2", "inner_h", "c", "0"])
    run(kc, "options(error = NULL)")
    out = text_of(msgs)
    assert re.search(r"\n1: g\(1\)\n2: .*h\(a \+ 1\)\n", out), out
    assert "[1] 2\n" in out
