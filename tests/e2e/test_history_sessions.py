"""Input history outlives the kernel: a second session of the same user finds
what the first one ran, the way jupyter console's up-arrow looks for it; a
database that another program locks or replaces costs no request, and
history goes back to the file when it can."""
import os
import shutil
import sqlite3

import pexpect
import pytest
from jupyter_client.manager import start_new_kernel

from conftest import TIMEOUT, run, wait_for

def kernel_session(codes, **launch):
    """Starts a kernel and runs `codes` in it; returns its manager and client."""
    km, kc = start_new_kernel(kernel_name="corvane", startup_timeout=60, **launch)
    try:
        for code in codes:
            run(kc, code, check=True)
        return km, kc
    except BaseException:
        kc.stop_channels()
        km.shutdown_kernel(now=True)
        raise


def stored_inputs(path):
    """The inputs the database file holds, oldest first, read as another program would."""
    con = sqlite3.connect(str(path), timeout=TIMEOUT)
    try:
        return [row[0] for row in con.execute("SELECT source FROM history ORDER BY session, line")]
    finally:
        con.close()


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
    # jupyter console asks for the history right after kernel_info and waits
    # one second for the answer, then starts with none: under load this
    # failed while the kernel loaded a database package for its first history
    # request. The kernel now answers at once, its database opened at start
    # in the background.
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


HISTORY_SCHEMA = """
CREATE TABLE sessions (session INTEGER PRIMARY KEY AUTOINCREMENT, start TEXT NOT NULL);
CREATE TABLE history (session INTEGER NOT NULL, line INTEGER NOT NULL, source TEXT NOT NULL,
                      PRIMARY KEY (session, line));
"""


@pytest.fixture
def kernel_with_log(tmp_path, monkeypatch):
    """A kernel whose console lines go to a file; yields (client, database path, log reader)."""
    monkeypatch.setenv("JUPYTER_DATA_DIR", str(tmp_path))
    log_path = tmp_path / "kernel.log"
    with open(log_path, "w") as log:
        km, kc = kernel_session([], stderr=log)
    try:
        yield kc, tmp_path / "corvane_history.sqlite", lambda: log_path.read_text()
    finally:
        kc.stop_channels()
        km.shutdown_kernel(now=True)


def test_a_busy_database_costs_no_request_and_history_goes_back_to_it(kernel_with_log):
    kc, path, log = kernel_with_log
    run(kc, "before_lock <- 1", check=True)
    wait_for(lambda: stored_inputs(path) == ["before_lock <- 1"], "the first cell written")

    # another program holds the write lock for as long as this test decides
    holder = sqlite3.connect(str(path), isolation_level=None)
    try:
        holder.execute("BEGIN IMMEDIATE")
        holder.execute("INSERT INTO history VALUES (999, 1, 'held')")
        run(kc, "while_locked <- 2", check=True)

        def noted():
            # the kernel tells its console with its next history call
            history(kc, hist_access_type="tail", n=1)
            return "history is kept in memory for now" in log()
        wait_for(noted, "the kernel's note of the busy database")
        # requests are answered all the while, this session's cells included
        run(kc, "still_locked <- 3", check=True)
        assert [entry[2] for entry in history(kc, hist_access_type="tail", n=3)] == [
            "before_lock <- 1", "while_locked <- 2", "still_locked <- 3"]
    finally:
        holder.execute("ROLLBACK")
        holder.close()

    wait_for(lambda: stored_inputs(path) == ["before_lock <- 1", "while_locked <- 2",
                                               "still_locked <- 3"],
               "the cells kept in memory written once the lock is gone")

    def back():
        history(kc, hist_access_type="tail", n=1)
        return "history is written to %s again" % path in log()
    wait_for(back, "the kernel's note that history is on file again")
    assert log().count("history is kept in memory") == 1
    run(kc, "after_lock <- 4", check=True)
    wait_for(lambda: stored_inputs(path)[-1:] == ["after_lock <- 4"], "a later cell written")


def test_a_database_replaced_under_the_kernel_is_opened_afresh(kernel_with_log, tmp_path):
    kc, path, log = kernel_with_log
    run(kc, "first_file <- 1", check=True)
    wait_for(lambda: stored_inputs(path) == ["first_file <- 1"], "the first cell written")

    # a backup restored over the file, say
    replacement = tmp_path / "restored.sqlite"
    con = sqlite3.connect(str(replacement))
    con.executescript(HISTORY_SCHEMA + """
        INSERT INTO sessions (start) VALUES ('2026-01-01T00:00:00.000Z');
        INSERT INTO history VALUES (1, 1, 'restored <- 0');""")
    con.commit()
    con.close()
    os.replace(replacement, path)

    run(kc, "second_file <- 2", check=True)
    entries = history(kc, hist_access_type="tail", n=10)
    assert [entry[2] for entry in entries] == ["restored <- 0", "first_file <- 1", "second_file <- 2"]
    # this session goes on in the new file, under a session of its own
    assert entries[1][0] == entries[2][0] != 1
    wait_for(lambda: stored_inputs(path) == ["restored <- 0", "first_file <- 1", "second_file <- 2"],
               "this session's cells written to the new file")
    assert "history is kept in memory" not in log()


def test_a_pathological_search_pattern_is_answered(kernel_with_log):
    kc, path, _ = kernel_with_log
    long_input = "long <- '" + "a" * 20000 + "'"
    run(kc, long_input, check=True)
    # as a regular expression, these stars backtrack for longer than anyone waits
    assert history(kc, hist_access_type="search", pattern="*a" * 30 + "*b") == []
    found = history(kc, hist_access_type="search", pattern="long <- '*a'")
    assert [entry[2] for entry in found] == [long_input]
    assert [entry[2] for entry in history(kc, hist_access_type="tail", n=1)] == [long_input]
