"""Big values, is_complete in other languages, which cells a failure aborts,
and the error output of every failed cell."""
import json
import os
import re

import pytest

from conftest import outputs_of, reply_to, run, run_answering, started_kernel, text_of


def shown(msgs):
    return [m for m in msgs if m["msg_type"] in ("execute_result", "display_data")]


@pytest.mark.parametrize("code, first, last", [
    ("data.frame(a = seq_len(1e5), b = 0.5)", r"^ +a +b$", r"^100000 100000 0\.5$"),
    ("matrix(seq_len(1e6), ncol = 10)", r"\[,1\]", r"^\[100000,\] +\d+"),
    ("seq_len(1e6) + 0", r"^ *\[1\] +1 +2", r"omitted 999600 entries"),
    ("as.list(seq_len(1e5))", r"^\[\[1\]\]", r"omitted 99600 entries"),
])
def test_big_values_show_a_bounded_part(kernel, code, first, last):
    _, kc = kernel
    reply, msgs = run(kc, code)
    assert reply["status"] == "ok", reply
    [result] = shown(msgs)
    data = result["content"]["data"]
    lines = data["text/plain"].split("\n")
    assert re.search(first, lines[0]), lines[:3]
    assert re.search(last, lines[-1]), lines[-3:]
    assert len(json.dumps(data)) < 50_000


def test_a_tag_list_is_built_once(kernel):
    """Its text form does not print it: print() renders the tags (and builds
    any widget inside, whose messages would show twice)."""
    _, kc = kernel
    reply, msgs = run(kc, "registerS3method('print', 'countme', function(x, ...) cat('printed\\n')); "
                          "structure(list(htmltools::tags$b('x')), class = c('countme', 'shiny.tag.list', 'list'))")
    assert reply["status"] == "ok", reply
    [result] = shown(msgs)
    assert "<b>x</b>" in result["content"]["data"]["text/html"]
    assert not any(m["msg_type"] == "stream" for m in msgs), msgs


@pytest.mark.parametrize("language", ["de", "fr", "ja"])
def test_is_complete_in_other_languages(language):
    with started_kernel(env={**os.environ, "LANGUAGE": language}) as (km, kc):
        # R speaks the language: its parse messages are translated
        reply, msgs = run(kc, 'cat(tryCatch(parse(text = "1 +"), error = conditionMessage))')
        text = text_of(msgs)
        assert text and "unexpected end of input" not in text, text
        cases = [("1 +", "incomplete"), ("f <- function(x) {", "incomplete"),
                 ('x <- "abc', "incomplete"), ("x <- )", "invalid"), ("1 +* 2", "invalid"),
                 ("x <- 1", "complete")]
        for code, status in cases:
            reply = reply_to(kc, kc.is_complete(code))["content"]
            assert reply["status"] == status, (language, code, reply)


def test_a_cell_sent_after_both_replies_of_a_failed_pair_always_runs(kernel):
    """The cell queued behind a failing one was waiting when it failed (in
    all but the rare round where it came later, and then it runs); the one
    sent after both replies was not, and runs."""
    _, kc = kernel
    aborted = 0
    for round_ in range(200):
        failing = kc.execute("Sys.sleep(0.02); stop('fails')")
        queued = kc.execute("invisible(2)")
        assert reply_to(kc, failing)["content"]["status"] == "error"
        status = reply_to(kc, queued)["content"]["status"]
        assert status in ("aborted", "ok"), round_
        aborted += status == "aborted"
        after = kc.execute("invisible(1)")
        assert reply_to(kc, after)["content"]["status"] == "ok", round_
    assert aborted > 0


@pytest.mark.parametrize("code, evalue", [
    ('sink(tempfile()); stop("x")', "x"),
    ('sink(tempfile()); sink(tempfile(), type = "message"); stop("y")', "y"),
    ('invokeRestart("abort")', "evaluation aborted"),
    ('cat("before\\n"); invokeRestart("abort"); cat("after\\n")', "evaluation aborted"),
])
def test_every_failed_cell_shows_its_error(kernel, code, evalue):
    _, kc = kernel
    reply, msgs = run(kc, code)
    assert reply["status"] == "error", reply
    errors = [m["content"] for m in msgs if m["msg_type"] == "error"]
    assert len(errors) == 1 and evalue in errors[0]["evalue"], msgs
    assert "after" not in "".join(m["content"].get("text", "") for m in msgs)
    reply, msgs = run(kc, 'cat("visible\\n")')
    assert [m["content"]["text"] for m in msgs if m["msg_type"] == "stream"] == ["visible\n"]


def test_an_interrupt_wherever_it_lands_gives_the_input_and_an_error():
    """Sent together with the cell, the interrupt lands while the kernel takes
    the request, sets the cell up or runs its code: the cell shows its input,
    and when it fails, its error."""
    for _ in range(3):
        with started_kernel() as (km, kc):
            for _ in range(5):
                msg_id = kc.execute("for (i in 1:20) Sys.sleep(0.05)")
                km.interrupt_kernel()
                reply = reply_to(kc, msg_id)["content"]
                types = [m["msg_type"] for m in outputs_of(kc, msg_id, skip=("status",))]
                assert "execute_input" in types, (reply, types)
                if reply["status"] == "error":
                    assert types.count("error") == 1, (reply, types)


def test_menu_takes_an_items_text(kernel):
    _, kc = kernel
    prompts, reply, msgs = run_answering(kc, 'cat(menu(c("red", "dark green")), "\\n")',
                                         ["blue", "dark green"])
    assert reply["status"] == "ok", reply
    text = text_of(msgs)
    assert text.endswith("Enter an item from the menu, or 0 to exit\n2 \n"), text


def test_header_dates_carry_microseconds(kernel):
    _, kc = kernel
    msg_id = kc.execute("for (i in 1:10) cat(i, '\\n'); flush.console()")
    reply_to(kc, msg_id)
    dates = [m["header"]["date"] for m in outputs_of(kc, msg_id, skip=(), with_idle=True)]
    # whole seconds would make every one of them 0
    assert any(d.microsecond for d in dates), dates
