"""Errors, displays and input as Jupyter front ends and tools expect them."""
import pytest

from conftest import (TIMEOUT, UNTIL_QUEUED, outputs_of, printed, reply_to, run, run_answering,
                      send_request, started_kernel, text_of, wait_for)


@pytest.mark.parametrize("code, ename, evalue, first_line", [
    ('stop("boom")', "simpleError", "boom", "Error: boom"),
    ("1 +* 2", "parse error", "unexpected '*'", "Error in parse"),
    ('f <- function(x) stop("bad: ", x); f(1)', "simpleError", "bad: 1", "Error in f(1): bad: 1"),
    ('options(warn = 2); as.integer("x")', "simpleError", "(converted from warning)", "Error"),
])
def test_a_failed_cell_publishes_one_error(kernel, code, ename, evalue, first_line):
    _, kc = kernel
    reply, msgs = run(kc, code)
    run(kc, "options(warn = 0)")
    errors = [m["content"] for m in msgs if m["msg_type"] == "error"]
    assert len(errors) == 1, msgs
    error = errors[0]
    assert error["ename"] == ename and evalue in error["evalue"]
    assert error["traceback"][0].startswith(first_line)
    assert not any("run_user_code" in line or "evaluate_expression" in line
                   for line in error["traceback"])
    # the reply carries the same three fields; nothing is printed twice
    assert reply["status"] == "error"
    assert {k: reply[k] for k in ("ename", "evalue", "traceback")} == error
    assert not [m for m in msgs if m["msg_type"] == "stream" and evalue in m["content"]["text"]]


def test_output_printed_before_an_error_in_print_stays(kernel):
    _, kc = kernel
    reply, msgs = run(kc, 'print.half <- function(x, ...) { cat("first half\\n"); stop("broke") }\n'
                          'structure(1, class = "half")')
    assert reply["status"] == "error"
    kinds = []
    for m in msgs:
        item = (m["msg_type"], m["content"].get("text", m["content"].get("evalue")))
        if kinds and item[0] == "stream" and kinds[-1][0] == "stream":
            kinds[-1] = ("stream", kinds[-1][1] + item[1])
        else:
            kinds.append(item)
    assert kinds == [("stream", "first half\n"), ("error", "broke")]


def test_only_the_last_value_is_the_result(kernel):
    _, kc = kernel
    reply, msgs = run(kc, '"first"; "second"; IRdisplay::display_html("<b>x</b>"); "last"')
    shown = [(m["msg_type"], m["content"]["data"].get("text/plain", m["content"]["data"].get("text/html")))
             for m in msgs]
    assert shown == [("display_data", '[1] "first"'), ("display_data", '[1] "second"'),
                     ("display_data", "<b>x</b>"), ("execute_result", '[1] "last"')]
    result = msgs[-1]["content"]
    assert result["execution_count"] == reply["execution_count"]


@pytest.mark.parametrize("code, answers, expected", [
    ('x <- readline("Name? "); cat("hello", x, "\\n")', ["Ada"], "hello Ada \n"),
    ('cat(menu(c("red", "green")), "\\n")', ["2"], "1: red\n2: green\n2 \n"),
    ('cat(askYesNo("Sure?"), "\\n")', ["n"], "FALSE \n"),
    ('cat(utils::select.list(c("a", "b", "c")), "\\n")', ["3"], "1: a\n2: b\n3: c\nc \n"),
    ('cat(readLines(stdin(), n = 2), sep = "|"); cat("\\n")', ["one", "two"], "one|two\n"),
    ('cat(readLines("stdin", n = 1), "\\n")', ["only"], "only \n"),
    ('cat(sum(scan(stdin(), quiet = TRUE)), "\\n")', ["1 2", "3", ""], "6 \n"),
])
def test_input_round_trips_through_the_stdin_channel(kernel, code, answers, expected):
    _, kc = kernel
    prompts, reply, msgs = run_answering(kc, code, answers)
    assert reply["status"] == "ok", reply
    assert len(prompts) == len(answers)
    text = "".join(m["content"]["text"] for m in msgs if m["msg_type"] == "stream")
    assert text == expected


# (the cell, the calls its traceback shows: the user's and R's own, none of
# the kernel's)
@pytest.mark.parametrize("code, calls", [
    ('readline("Your name? ")', 1), ('menu(c("a", "b"))', 1), ('readLines(stdin(), n = 1)', 1),
    ('utils::askYesNo("Sure?")', 2),   # R's askYesNo calls readline
])
def test_without_allow_stdin_input_fails_at_once(kernel, code, calls):
    _, kc = kernel
    reply, msgs = run(kc, code, timeout=20)
    assert reply["status"] == "error"
    assert "does not accept input" in reply["evalue"]
    assert len(reply["traceback"]) <= 1 + calls, reply["traceback"]
    assert not any("read_input_line" in line for line in reply["traceback"])
    assert [m["content"]["evalue"] for m in msgs if m["msg_type"] == "error"] == [reply["evalue"]]


def test_an_interrupt_while_waiting_for_input_stops_the_cell(kernel):
    km, kc = kernel
    msg_id = kc.execute('readline("never answered: ")', allow_stdin=True)
    msg = kc.get_stdin_msg(timeout=TIMEOUT)
    assert msg["content"]["prompt"] == "never answered: "
    km.interrupt_kernel()
    reply = reply_to(kc, msg_id)["content"]
    outputs_of(kc, msg_id)
    assert reply["status"] == "error"
    # the kernel is usable, and a late answer does not leak into the next read
    kc.input("too late")
    run(kc, "1")
    prompts, reply, msgs = run_answering(kc, 'cat(readline("again: "), "\\n")', ["fresh"])
    assert prompts == ["again: "]
    assert reply["status"] == "ok"
    assert [m["content"]["text"] for m in msgs if m["msg_type"] == "stream"] == ["fresh \n"]


# (execute options of the failing cell, cells queued behind it, what the
# queued cells answer)
QUEUES = {
    "one queued": ({}, 1, "aborted"),
    "several queued": ({}, 3, "aborted"),
    "stop_on_error off": ({"stop_on_error": False}, 2, "ok"),
}


@pytest.mark.parametrize("options, queued, status", QUEUES.values(), ids=QUEUES.keys())
def test_cells_queued_behind_a_failure_are_aborted(kernel, options, queued, status):
    _, kc = kernel
    # the cell fails once the first cell sent after it waits in the kernel's queue
    failing = kc.execute(UNTIL_QUEUED + '; stop("first fails")', **options)
    queue = [kc.execute('cat("queued ran\\n")') for _ in range(queued)]
    assert reply_to(kc, failing)["content"]["status"] == "error"
    replies = [reply_to(kc, msg_id)["content"] for msg_id in queue]
    texts = [text_of(outputs_of(kc, msg_id)) for msg_id in queue]
    statuses = [r["status"] for r in replies]
    if status == "aborted":
        # The cells waiting when the cell failed are aborted: the first one
        # surely; one that reached the kernel only after the failure (a loaded
        # machine may hold it up on the way) runs, and so do those after it.
        assert statuses[0] == "aborted", statuses
        aborted = statuses.count("aborted")
        assert statuses == ["aborted"] * aborted + ["ok"] * (queued - aborted), statuses
        # a cell that never ran shows no execution count, and wrote nothing
        assert all(r.get("execution_count") is None for r in replies[:aborted])
        assert texts == [""] * aborted + ["queued ran\n"] * (queued - aborted)
    else:
        assert statuses == [status] * queued
        assert texts == ["queued ran\n"] * queued
    # a cell sent after the replies runs
    assert printed(kc, 'cat("runs again\\n")')[0] == "runs again\n"


def test_a_comm_for_an_unknown_target_is_closed_at_once(kernel):
    _, kc = kernel
    msg_id = send_request(kc, "comm_open", {"comm_id": "c0ffee", "target_name": "nobody.home",
                                            "data": {}})
    closes = [m["content"]["comm_id"] for m in outputs_of(kc, msg_id) if m["msg_type"] == "comm_close"]
    assert closes == ["c0ffee"]


def test_after_a_shutdown_request_the_reply_then_idle_arrive():
    with started_kernel() as (km, kc):
        msg_id = send_request(kc, "shutdown_request", {"restart": False}, channel="control")
        reply = kc.get_control_msg(timeout=TIMEOUT)
        assert reply["msg_type"] == "shutdown_reply"
        states = [m["content"]["execution_state"]
                  for m in outputs_of(kc, msg_id, skip=(), with_idle=True)]
        assert states == ["busy", "idle"]
        wait_for(lambda: not km.is_alive(), "the kernel outlived its shutdown request")
