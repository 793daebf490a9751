"""Everything a cell makes reaches it, in order, whole: R's own output,
messages as R's console prints them, what compiled code, child processes
and forked workers write to descriptors 1 and 2, and every publication."""
import os
import shlex
import subprocess
import sys
import textwrap
import time

import pytest
from jupyter_client.manager import KernelManager

from conftest import reply_to, start_retrying
from test_streams import TIMEOUT, lines, run


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    return tmp_path_factory.mktemp("cells")


@pytest.fixture(scope="module")
def kernel(workdir):
    """A kernel started in an empty directory, its launcher's stderr kept."""
    km = KernelManager(kernel_name="corvane")
    log = open(workdir.parent / "kernel-stderr.txt", "wb")
    kc = start_retrying(km, cwd=str(workdir), stderr=log)
    try:
        yield km, kc, workdir.parent / "kernel-stderr.txt"
    finally:
        kc.stop_channels()
        km.shutdown_kernel(now=True)
        log.close()


@pytest.fixture(scope="module")
def shared_object(tmp_path_factory):
    """A compiled function that writes with printf and fprintf(stderr)."""
    where = tmp_path_factory.mktemp("compiled")
    source = where / "say.c"
    source.write_text(textwrap.dedent("""\
        #include <stdio.h>
        void say(int *n) {
            printf("printf %d\\n", *n);
            fprintf(stderr, "fprintf %d\\n", *n);
        }
    """))
    subprocess.run(["R", "CMD", "SHLIB", str(source)], cwd=where, check=True,
                   capture_output=True)
    return str(where / "say.so")


def test_descriptor_output_arrives_in_place(kernel, shared_object):
    _, kc, _ = kernel
    run(kc, f'dyn.load("{shared_object}")')
    cases = [
        ('cat("a\\n"); system("echo hi"); cat("b\\n")',
         [("stdout", "a"), ("stdout", "hi"), ("stdout", "b")]),
        ('cat("a\\n"); system2("sh", c("-c", shQuote("echo oops >&2"))); cat("b\\n")',
         [("stdout", "a"), ("stderr", "oops"), ("stdout", "b")]),
        ('cat("a\\n"); invisible(.C("say", 7L)); message("b")',
         [("stdout", "a"), ("stdout", "printf 7"), ("stderr", "fprintf 7"), ("stderr", "b")]),
        ('cat("a\\n"); system("echo hi"); 1',
         [("stdout", "a"), ("stdout", "hi"), ("execute_result", "[1] 1")]),
    ]
    for code, expected in cases:
        for attempt in range(5):
            reply, seen = run(kc, code)
            assert reply["status"] == "ok", reply
            assert lines(seen) == expected, (code, attempt, seen)


def test_forked_workers_output_arrives_before_what_follows(kernel):
    _, kc, _ = kernel
    code = ('cat("before\\n"); invisible(parallel::mclapply(1:3, function(i) '
            '{ cat("worker", i, "\\n"); system(paste("echo child", i)) }, mc.cores = 3)); '
            'cat("after\\n")')
    for attempt in range(3):
        reply, seen = run(kc, code)
        assert reply["status"] == "ok", reply
        got = lines(seen)
        assert got[0] == ("stdout", "before") and got[-1] == ("stdout", "after"), got
        # Three children write at once, and cat() writes each of its pieces
        # on its own, so their bytes may interleave as they would on a
        # terminal: every byte must arrive, between before and after.
        middle = "".join(text for _, text in got[1:-1])
        expected = "".join("worker%dchild%d" % (i, i) for i in (1, 2, 3))
        assert sorted(middle.replace(" ", "")) == sorted(expected), got


ORDER = ('cat("o1\\n"); message("m1"); cat("e1\\n", file = stderr()); print("p1"); '
         'rlang::inform("r1"); cli::cli_inform("c1"); warning("w1"); plot(1); '
         'cat("o2\\n"); invisible(.C("say", 2L)); 42')
ORDER_EXPECTED = [("stdout", "o1"), ("stderr", "m1"), ("stderr", "e1"), ("stdout", '[1] "p1"'),
                  ("stderr", "r1"), ("stderr", "c1"), ("stderr", "Warning message:"),
                  ("stderr", "w1"), ("stdout", "o2"), ("stdout", "printf 2"),
                  ("stderr", "fprintf 2"), ("execute_result", "[1] 42"), ("display_data", "plot")]


def test_the_order_table_holds_under_load(kernel, shared_object):
    _, kc, _ = kernel
    run(kc, f'dyn.load("{shared_object}"); options(cli.num_colors = 1)')
    burners = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
               for _ in range(os.cpu_count() or 2)]
    try:
        for attempt in range(100):
            reply, seen = run(kc, ORDER)
            assert lines(seen) == ORDER_EXPECTED, (attempt, seen)
        reply, seen = run(kc, 'cat("x\\n"); stop("boom")')
        assert lines(seen) == [("stdout", "x"), ("error", "boom")]
    finally:
        for b in burners:
            b.kill()
            b.wait()
        run(kc, "options(cli.num_colors = NULL)")


def test_messages_keep_their_newlines_and_reach_user_handlers(kernel):
    _, kc, _ = kernel
    run(kc, "options(cli.num_colors = 1)")
    reply, seen = run(kc, 'rlang::inform("hello"); cli::cli_inform("z"); message("m")')
    assert "".join(text for _, text in seen) == "hello\nz\nm\n"
    # readr's note on the columns it read, line by line as the console shows it
    reply, seen = run(kc, 'x <- readr::read_csv(I("a,b\\n1,2\\n")); cat("after\\n")')
    run(kc, "options(cli.num_colors = NULL)")
    got = lines(seen)
    assert [got[0], got[2]] == [("stderr", "Rows: 1 Columns: 2"), ("stderr", 'Delimiter: ","')], got
    # readr's rule line: its title, then the rule to the console's width
    assert got[1][0] == "stderr" and got[1][1].startswith("── Column ") \
        and got[1][1].endswith(" " + "─" * 56), got
    assert got[-1] == ("stdout", "after"), got
    reply, seen = run(kc, 'got <- character(); withCallingHandlers(message("seen"), '
                          'message = function(m) got <<- conditionMessage(m)); cat(got)')
    assert lines(seen) == [("stderr", "seen"), ("stdout", "seen")]


def test_colours_and_progress_bars(kernel):
    _, kc, _ = kernel
    reply, seen = run(kc, 'cat(cli::num_ansi_colors() >= 8, "\\n", sep = ""); cli::cli_text(cli::col_red("red"))')
    text = "".join(t for _, t in seen)
    assert text.startswith("TRUE\n") and "\x1b[31m" in text, seen
    reply, seen = run(kc, 'options(cli.progress_show_after = 0); '
                          'f <- function() { cli::cli_progress_bar("Work", total = 3); '
                          'for (i in 1:3) { Sys.sleep(0.05); cli::cli_progress_update() } }; f()')
    text = "".join(t for _, t in seen)
    assert "\r" in text, seen


def test_kernel_log_lines_go_to_the_launcher_not_a_cell_or_a_file(kernel, workdir):
    _, kc, stderr_file = kernel
    reply, seen = run(kc, 'CorvaneKernel:::process_log("a line for the log"); cat("cell\\n")')
    assert seen == [("stdout", "cell\n")]
    deadline_text = ""
    for _ in range(600):
        deadline_text = open(stderr_file, errors="replace").read()
        if "a line for the log" in deadline_text:
            break
        time.sleep(0.1)
    assert "[corvane] a line for the log" in deadline_text
    assert os.listdir(workdir) == []


def test_a_200_mb_print_then_a_display_arrive_whole(kernel):
    _, kc, _ = kernel
    msg_id = kc.execute('cat(strrep(strrep("x", 999), 1), "\\n", sep = "", '
                        'file = stdout()); invisible(lapply(1:200000, function(i) '
                        'cat(strrep("y", 999), "\\n", sep = ""))); 1; cat("after\\n"); 2')
    total = 0
    tail = []
    while True:
        msg = kc.get_iopub_msg(timeout=300)
        if msg["parent_header"].get("msg_id") != msg_id:
            continue
        kind, content = msg["msg_type"], msg["content"]
        if kind == "status" and content["execution_state"] == "idle":
            break
        if kind == "stream":
            total += len(content["text"])
            if content["text"].endswith("after\n"):
                tail.append("after")
        elif kind in ("execute_result", "display_data"):
            tail.append(content["data"]["text/plain"])
    assert total == 1000 + 200000 * 1000 + len("after\n")
    assert tail == ["[1] 1", "after", "[1] 2"]


def test_output_while_no_cell_runs_goes_to_the_last_cell(kernel, gate):
    _, kc, _ = kernel
    # the child writes once the cell has ended and another request has been
    # served
    msg_id = kc.execute('system("(while [ ! -e %s ]; do sleep 0.05; done; echo late) &")'
                        % shlex.quote(str(gate.path)))
    reply_to(kc, msg_id)
    reply_to(kc, kc.kernel_info())   # a request that is no cell comes between
    gate.open()
    while True:
        msg = kc.get_iopub_msg(timeout=TIMEOUT)
        if msg["msg_type"] == "stream" and "late" in msg["content"]["text"]:
            break
    assert msg["parent_header"]["msg_id"] == msg_id
