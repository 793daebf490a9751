"""What users set (options, error handlers, the locale) is theirs: later
cells, the kernel's own requests and the error path all still work, and the
user's code sees a nesting limit as in plain R."""
import time

import pytest

from conftest import TIMEOUT, reply_to, run, started_kernel, text_of


def shell_request(kc, method, **content):
    msg_id = getattr(kc, method)(**content)
    return reply_to(kc, msg_id)["content"]


# (what the cell sets, how to put it back)
SETTINGS = [
    ("options(expressions = 100)", "options(.old)"),
    ("options(expressions = 25)", "options(.old)"),
    ("local({ f <- function() { options(expressions = 25); sum(1:3) }; f() })", "options(.old)"),
    ("options(warn = 2)", "options(.old)"),
    ("options(warn = 1)", "options(.old)"),
    ("options(warn = -1)", "options(.old)"),
    ("options(error = recover)", "options(.old)"),
    ("options(error = browser)", "options(.old)"),
    ("options(error = function() stop('the handler fails'))", "options(.old)"),
    ("options(error = quote(cat('handler ran\\n')))", "options(.old)"),
    ("options(OutDec = ',')", "options(.old)"),
    ("options(digits = 1)", "options(.old)"),
    ("options(digits = 22)", "options(.old)"),
    ("options(scipen = -100)", "options(.old)"),
    ("options(scipen = 100)", "options(.old)"),
    ("options(width = 10)", "options(.old)"),
    ("options(width = 10000)", "options(.old)"),
    ("options(encoding = 'latin1')", "options(.old)"),
    ("suppressWarnings(options(stringsAsFactors = TRUE))", "options(.old)"),
    ("options(keep.source = FALSE)", "options(.old)"),
    ("options(max.print = 5)", "options(.old)"),
    ("options(warning.length = 100)", "options(.old)"),
    ("options(showWarnCalls = TRUE, showErrorCalls = FALSE)", "options(.old)"),
    ("invisible(Sys.setlocale('LC_ALL', 'C'))", "invisible(Sys.setlocale(locale = .locale))"),
    ("invisible(Sys.setlocale('LC_NUMERIC', 'C.UTF-8'))", "invisible(Sys.setlocale(locale = .locale))"),
]


@pytest.mark.parametrize("setting, reset", SETTINGS)
def test_the_kernel_keeps_working_under_what_users_set(kernel, setting, reset):
    _, kc = kernel
    reply, _ = run(kc, ".old <- options(); .locale <- Sys.getlocale()")
    assert reply["status"] == "ok", reply
    reply, msgs = run(kc, setting)
    assert reply["status"] == "ok", (setting, reply, msgs)

    # a later cell: output, a message, a value shown with its forms
    reply, msgs = run(kc, 'cat("out\\n"); message("note"); data.frame(x = 1:3, y = c("a", "b", "c"))')
    assert reply["status"] == "ok", (setting, reply)
    assert text_of(msgs, "stdout") == "out\n"
    assert "note" in text_of(msgs, "stderr")
    result = [m for m in msgs if m["msg_type"] == "execute_result"]
    assert len(result) == 1 and "a" in result[0]["content"]["data"]["text/plain"]

    # the error path: one error output and an error reply
    reply, msgs = run(kc, 'stop("boom")')
    assert reply["status"] == "error" and reply["evalue"] == "boom", (setting, reply)
    errors = [m["content"] for m in msgs if m["msg_type"] == "error"]
    assert [e["evalue"] for e in errors] == ["boom"], (setting, msgs)

    # the kernel's own requests
    assert shell_request(kc, "is_complete", code="f <- function(x) {")["status"] == "incomplete"
    assert "data.frame" in shell_request(kc, "complete", code="data.fr", cursor_pos=7)["matches"]
    assert shell_request(kc, "inspect", code="mean", cursor_pos=4)["status"] == "ok"
    assert shell_request(kc, "kernel_info")["status"] == "ok"

    reply, msgs = run(kc, reset)
    assert reply["status"] == "ok", (setting, reset, reply, msgs)
    reply, msgs = run(kc, "cat(1 + 1, '\\n')")
    assert text_of(msgs, "stdout") == "2 \n"


def test_a_low_nesting_limit_applies_to_the_users_code_as_in_plain_r(kernel):
    _, kc = kernel
    run(kc, ".old <- options(); f <- function(n) if (n == 0) 0 else 1 + f(n - 1)")
    reply, _ = run(kc, "options(expressions = 100)")
    assert reply["status"] == "ok"
    # plain R at its top level gets 88 levels deep with this limit
    reply, msgs = run(kc, "f(70)")
    assert reply["status"] == "ok", reply
    assert msgs[-1]["content"]["data"]["text/plain"] == "[1] 70"
    reply, msgs = run(kc, "f(1000)")
    assert reply["status"] == "error"
    assert "nested too deeply" in reply["evalue"]
    assert [m["msg_type"] for m in msgs] == ["error"]
    # what options() reports and gives back is the user's own value
    reply, msgs = run(kc, 'old <- options(expressions = 200); cat(old$expressions, options("expressions")[[1]], "\\n"); options(old)')
    assert text_of(msgs, "stdout") == "100 200 \n"
    reply, msgs = run(kc, 'cat(options("expressions")[[1]], "\\n")')
    assert text_of(msgs, "stdout") == "100 \n"
    reply, _ = run(kc, "options(.old)")
    assert reply["status"] == "ok"
    reply, msgs = run(kc, "f(300)")
    assert reply["status"] == "ok", reply


def test_idle_work_under_a_low_nesting_limit():
    """The kernel's idle work (loading the display packages) runs after the
    first cell set the limit, and the next cells still work."""
    with started_kernel() as (km, kc):
        reply, _ = run(kc, "options(expressions = 25)")
        assert reply["status"] == "ok", reply
        deadline = time.monotonic() + TIMEOUT
        while True:
            reply, msgs = run(kc, "cat(isFALSE(CorvaneKernel:::kernel_state$warm_up))",
                              store_history=False)
            assert reply["status"] == "ok", reply
            if text_of(msgs, "stdout") == "TRUE":
                break
            assert time.monotonic() < deadline, "the idle work never ended"
            time.sleep(0.5)   # quiet time for the idle work, not an ordering
        reply, msgs = run(kc, 'stop("after idle")')
        assert reply["evalue"] == "after idle"
        reply, msgs = run(kc, "head(mtcars, 2)")
        assert reply["status"] == "ok" and "Mazda" in msgs[-1]["content"]["data"]["text/html"]
