"""The debugger JupyterLab and VS Code show, on R cells: the debug adapter
protocol over debug_request on control and debug_event on iopub, driven in
the order JupyterLab sends it."""
import queue
import time

import pytest
from jupyter_client.session import Session

from conftest import (TIMEOUT, Gate, iopub_until, outputs_of, r_string, reply_to, run,
                      send_request, started, text_of, wait_for)

SEED = 1192192263


def murmur2(code, seed=SEED):
    """JupyterLab's cell hash (murmurhash-js): MurmurHash2 over the low byte
    of each UTF-16 code unit."""
    units = code.encode("utf-16-le")[::2]
    m, length = 0x5BD1E995, len(units)
    h = (seed ^ length) & 0xFFFFFFFF
    i = 0
    while length >= 4:
        k = units[i] | units[i + 1] << 8 | units[i + 2] << 16 | units[i + 3] << 24
        k = (k * m) & 0xFFFFFFFF
        k ^= k >> 24
        k = (k * m) & 0xFFFFFFFF
        h = ((h * m) & 0xFFFFFFFF) ^ k
        i += 4
        length -= 4
    if length == 3:
        h ^= units[i + 2] << 16
    if length >= 2:
        h ^= units[i + 1] << 8
    if length >= 1:
        h ^= units[i]
        h = (h * m) & 0xFFFFFFFF
    h ^= h >> 13
    h = (h * m) & 0xFFFFFFFF
    return h ^ (h >> 15)


class Dap:
    """A debug adapter client on a kernel client: requests on control, events
    read from iopub (other iopub messages are kept for the test)."""

    def __init__(self, kc):
        self.kc = kc
        self.seq = 0
        self.events = []
        self.others = []

    def send(self, command, arguments=None):
        self.seq += 1
        content = {"type": "request", "seq": self.seq, "command": command}
        if arguments is not None:
            content["arguments"] = arguments
        return send_request(self.kc, "debug_request", content, channel="control")

    def reply(self, msg_id, timeout=TIMEOUT):
        return reply_to(self.kc, msg_id, timeout, channel="control")["content"]

    def __call__(self, command, arguments=None, ok=True):
        reply = self.reply(self.send(command, arguments))
        assert reply["type"] == "response" and reply["command"] == command, reply
        assert reply["request_seq"] == self.seq
        if ok:
            assert reply["success"] is True, reply
        return reply

    def event(self, name, timeout=TIMEOUT):
        """The first event `name` not taken yet."""
        deadline = time.monotonic() + timeout
        while True:
            for i, event in enumerate(self.events):
                if event["event"] == name:
                    return self.events.pop(i)
            left = deadline - time.monotonic()
            try:
                assert left > 0
                msg = self.kc.get_iopub_msg(timeout=left)
            except (AssertionError, queue.Empty):
                raise AssertionError("no %s event within %ss; seen %r"
                                     % (name, timeout, [e["event"] for e in self.events]))
            if msg["msg_type"] == "debug_event":
                assert msg["content"]["type"] == "event"
                self.events.append(msg["content"])
            else:
                self.others.append(msg)

    def stopped(self, reason):
        event = self.event("stopped")
        assert event["body"]["reason"] == reason, event
        assert event["body"]["threadId"] == 1
        return self.stack()

    def stack(self):
        frames = self("stackTrace", {"threadId": 1})["body"]["stackFrames"]
        return [(f["name"], f["line"], f.get("source", {}).get("path")) for f in frames], frames

    def variables(self, reference):
        found = self("variables", {"variablesReference": reference})["body"]["variables"]
        return {v["name"]: v for v in found}

    def locals(self, frame_id):
        scopes = self("scopes", {"frameId": frame_id})["body"]["scopes"]
        by_name = {s["name"]: s["variablesReference"] for s in scopes}
        return self.variables(by_name["Locals"]), by_name

    def start(self):
        self("initialize", {"clientID": "test", "adapterID": "corvane", "pathFormat": "path",
                            "linesStartAt1": True, "columnsStartAt1": True})
        self("attach", {})
        self.event("initialized")
        return self("debugInfo")["body"]

    def cell(self, code, lines=()):
        """dumpCell and setBreakpoints, as JupyterLab does for a cell."""
        path = self("dumpCell", {"code": code})["body"]["sourcePath"]
        body = self("setBreakpoints", {"source": {"path": path},
                                       "breakpoints": [{"line": n} for n in lines],
                                       "sourceModified": False})["body"]
        assert [b["line"] for b in body["breakpoints"]] == list(lines)
        assert all(b["verified"] for b in body["breakpoints"])
        return path


@pytest.fixture
def debugged(fresh_kernel):
    km, kc = fresh_kernel
    dap = Dap(kc)
    info = dap.start()
    dap("configurationDone")
    yield km, kc, dap, info


DEFINE = """\
scale_by <- function(v, k) {
  scaled <- v * k
  total <- sum(scaled)
  total + offset(k)
}
offset <- function(k) {
  shift <- k + 100
  shift
}
"""

USE = """\
setClass("Pt", representation(x = "numeric"))
things <- list(n = 1:3, e = new.env(), d = data.frame(a = 1:2, b = c("x", "y")), p = new("Pt", x = 5))
assign("inside", 42, envir = things$e)
result <- scale_by(c(1, 2), 3)
after <- result + 1
cat("done", after, "\\n")
"""


def test_the_sequence_jupyterlab_sends(debugged):
    km, kc, dap, info = debugged
    assert info["isStarted"] is True and info["hashMethod"] == "Murmur2"
    assert info["stoppedThreads"] == [] and info["breakpoints"] == []
    assert info["richRendering"] is True and info["copyToGlobals"] is True
    prefix, suffix = info["tmpFilePrefix"], info["tmpFileSuffix"]
    define_path = dap.cell(DEFINE)
    # the path JupyterLab computes, and the file holds the cell
    assert define_path == prefix + str(murmur2(DEFINE, info["hashSeed"])) + suffix
    assert open(define_path, encoding="utf-8").read() == DEFINE
    reply, _ = run(kc, DEFINE, check=True)
    use_path = dap.cell(USE, [4])
    dap.cell(DEFINE, [3])
    listed = {b["source"]: [x["line"] for x in b["breakpoints"]]
              for b in dap("debugInfo")["body"]["breakpoints"]}
    assert listed == {use_path: [4], define_path: [3]}

    msg_id = kc.execute(USE)
    # the top-level line
    stack, frames = dap.stopped("breakpoint")
    assert stack == [("<cell>", 4, use_path)]
    assert dap("debugInfo")["body"]["stoppedThreads"] == [1]
    # into the function defined in the earlier cell, whose line 3 has a breakpoint
    dap("stepIn", {"threadId": 1})
    assert dap.event("continued")
    stack, frames = dap.stopped("step")
    assert stack[0][0] == "scale_by" and stack[0][2] == define_path
    assert stack[-1] == ("<cell>", 4, use_path)
    dap("next", {"threadId": 1})
    stack, frames = dap.stopped("step")
    assert stack[0][:2] == ("scale_by", 2)
    dap("continue", {"threadId": 1})
    stack, frames = dap.stopped("breakpoint")
    assert stack[0] == ("scale_by", 3, define_path), stack
    names, scopes = dap.locals(frames[0]["id"])
    assert names["v"]["value"] == "num [1:2] 1 2" and names["k"]["value"] == "3"
    assert names["scaled"]["type"] == "numeric"
    assert "total" not in names   # line 3 not run yet
    globals_ = dap.variables(scopes["Globals"])
    things = dap.variables(globals_["things"]["variablesReference"])
    assert set(things) == {"n", "e", "d", "p"} and things["n"]["variablesReference"] == 0
    for name, inner in [("e", {"inside": "42"}), ("d", {"a": "int [1:2] 1 2"}), ("p", {"x": "5"})]:
        assert things[name]["variablesReference"] > 0, things[name]
        seen = dap.variables(things[name]["variablesReference"])
        assert {k: seen[k]["value"] for k in inner} == inner, seen
    assert things["d"]["type"] == "data.frame" and things["p"]["type"] == "Pt"
    evaluated = dap("evaluate", {"expression": "scaled * 10", "frameId": frames[0]["id"],
                                 "context": "repl"})["body"]
    assert evaluated["result"] == "[1] 30 60"
    failed = dap("evaluate", {"expression": "no_such_thing", "frameId": frames[0]["id"],
                              "context": "repl"}, ok=False)
    assert "no_such_thing" in failed["message"]
    # R's own browser carries on: into offset() and out again
    dap("next", {"threadId": 1})
    stack, _ = dap.stopped("step")
    assert stack[0][:2] == ("scale_by", 4)
    dap("stepIn", {"threadId": 1})
    stack, _ = dap.stopped("step")
    assert stack[0][0] == "offset" and [f[0] for f in stack] == ["offset", "scale_by", "<cell>"]
    dap("stepOut", {"threadId": 1})
    stack, _ = dap.stopped("step")
    # out of offset, scale_by finishes and the cell's next line is reached
    assert stack[0][0] in ("scale_by", "<cell>"), stack
    while stack[0][0] != "<cell>":
        dap("stepOut", {"threadId": 1})
        stack, _ = dap.stopped("step")
    assert stack == [("<cell>", 5, use_path)]
    dap("continue", {"threadId": 1})
    assert reply_to(kc, msg_id)["content"]["status"] == "ok"
    assert "done 113" in text_of(outputs_of(kc, msg_id))

    variables = {v["name"]: v for v in dap("inspectVariables")["body"]["variables"]}
    assert variables["result"]["value"] == "112" and variables["after"]["type"] == "numeric"
    rich = dap("richInspectVariables", {"variableName": "things"})["body"]
    assert "text/plain" in rich["data"]
    frame = dap("richInspectVariables", {"variableName": "result"})["body"]
    assert frame["data"]["text/plain"] == "[1] 112"
    dap("copyToGlobals", {"srcVariableName": "result", "dstVariableName": "copied",
                          "srcFrameId": 1})
    reply, msgs = run(kc, "cat(copied)", check=True)
    assert text_of(msgs) == "112"

    dap("disconnect", {"restart": False, "terminateDebuggee": True})
    dap.event("terminated")
    info = dap("debugInfo")["body"]
    assert info["isStarted"] is False and info["breakpoints"] == []


def test_a_data_frame_inspected_richly_is_html(debugged):
    _, kc, dap, _ = debugged
    run(kc, "df <- data.frame(a = 1:2)", check=True)
    rich = dap("richInspectVariables", {"variableName": "df"})["body"]
    assert "<table" in rich["data"]["text/html"]


@pytest.mark.parametrize("cells, stop_cell, lines, exceptions, reason, top, stops", [
    # a top-level line inside a loop: stops on each pass
    ([], "for (i in 1:2) {\n  j <- i * 2\n}\ncat(j)\n", [2], [], "breakpoint", ("<cell>", 2), 2),
    # a line of a function an earlier cell defined
    (["g <- function(a) {\n  b <- a + 1\n  b\n}\n"], "g(1)\n", [(0, 2)], [], "breakpoint",
     ("g", 2), 1),
    # an error, with the error filter on
    (["boom <- function() {\n  stop('bad')\n}\n"], "x <- 1\nboom()\n", [], ["error"],
     "exception", ("boom", 2), 1),
])
def test_where_a_cell_stops(debugged, cells, stop_cell, lines, exceptions, reason, top, stops):
    _, kc, dap, _ = debugged
    paths = []
    for code in cells:
        paths.append(dap.cell(code))
        run(kc, code, check=True)
    for cell_index, line in [l for l in lines if isinstance(l, tuple)]:
        dap.cell(cells[cell_index], [line])
    own = [l for l in lines if not isinstance(l, tuple)]
    path = dap.cell(stop_cell, own)
    if exceptions:
        dap("setExceptionBreakpoints", {"filters": exceptions})
        assert dap("debugInfo")["body"]["exceptionPaths"] == exceptions
    msg_id = kc.execute(stop_cell)
    for _ in range(stops):
        stack, _ = dap.stopped(reason)
        assert stack[0][:2] == top, stack
        assert stack[0][2] == (path if top[0] == "<cell>" else paths[0])
        dap("continue", {"threadId": 1})
    reply = reply_to(kc, msg_id)
    assert reply["content"]["status"] == ("error" if reason == "exception" else "ok")


def test_a_client_that_connects_again_sees_the_stop(debugged):
    km, kc, dap, _ = debugged
    path = dap.cell("a <- 1\nb <- 2\n", [2])
    msg_id = kc.execute("a <- 1\nb <- 2\n")
    dap.stopped("breakpoint")
    # a front end of its own: a session (and so a socket identity) of its own
    other = km.client(session=Session(key=km.session.key))
    other.start_channels()
    try:
        again = Dap(other)
        info = again("debugInfo")["body"]
        assert info["isStarted"] is True and info["stoppedThreads"] == [1]
        assert info["breakpoints"] == [{"source": path, "breakpoints": [{"line": 2}]}]
        assert again.stack()[0] == [("<cell>", 2, path)]
        again("continue", {"threadId": 1})
    finally:
        other.stop_channels()
    assert reply_to(kc, msg_id)["content"]["status"] == "ok"


def test_an_interrupt_while_stopped_ends_the_cell(debugged):
    km, kc, dap, _ = debugged
    dap.cell("f <- function() {\n  x <- 1\n  x\n}\nf()\ncat('not reached')\n", [2])
    msg_id = kc.execute("f <- function() {\n  x <- 1\n  x\n}\nf()\ncat('not reached')\n")
    dap.stopped("breakpoint")
    km.interrupt_kernel()
    assert reply_to(kc, msg_id)["content"]["status"] == "error"
    msgs = outputs_of(kc, msg_id)
    assert "not reached" not in text_of(msgs)
    assert [m["content"]["event"] for m in msgs if m["msg_type"] == "debug_event"] == ["continued"]
    assert dap("debugInfo")["body"]["stoppedThreads"] == []
    reply, msgs = run(kc, "cat('still here')", check=True)
    assert text_of(msgs) == "still here"


def test_an_interrupt_ends_an_evaluation_that_hangs_and_the_stop_goes_on(debugged, tmp_path):
    km, kc, dap, _ = debugged
    code = "v <- 1\nw <- 2\n"
    dap.cell(code, [2])
    msg_id = kc.execute(code)
    _, frames = dap.stopped("breakpoint")
    evaluating = tmp_path / "evaluating"
    sent = dap.send("evaluate", {"expression": "file.create(%s); repeat Sys.sleep(0.05)"
                                 % r_string(evaluating.as_posix()),
                                 "frameId": frames[0]["id"], "context": "repl"})
    wait_for(evaluating.exists, "the evaluation runs")
    km.interrupt_kernel()
    reply = dap.reply(sent)
    assert reply["success"] is False and "interrupt" in reply["message"], reply
    assert dap("evaluate", {"expression": "v + 1", "frameId": frames[0]["id"],
                            "context": "repl"})["body"]["result"] == "[1] 2"
    dap("continue", {"threadId": 1})
    assert reply_to(kc, msg_id)["content"]["status"] == "ok"


def test_a_pause_stops_a_computing_cell_where_it_is(debugged, tmp_path):
    _, kc, dap, _ = debugged
    gate = Gate(tmp_path)
    spinning = tmp_path / "spinning"
    code = ("spin <- function() { n <- 0; file.create(%s); %s; n }\nspin()\ncat('finished')\n"
            % (r_string(spinning.as_posix()), gate.wait("n <- n + 1")))
    dap.cell(code)
    msg_id = kc.execute(code)
    wait_for(spinning.exists, "the cell spins")
    dap("pause", {"threadId": 1})
    stack, frames = dap.stopped("pause")
    assert stack[0][0] == "spin", stack
    names, _ = dap.locals(frames[0]["id"])
    assert "n" in names
    gate.open()
    dap("continue", {"threadId": 1})
    assert reply_to(kc, msg_id)["content"]["status"] == "ok"
    assert "finished" in text_of(outputs_of(kc, msg_id))


def test_debug_info_and_kernel_info_are_answered_while_a_cell_computes(fresh_kernel, tmp_path):
    _, kc = fresh_kernel
    dap = Dap(kc)
    gate = Gate(tmp_path)
    msg_id = kc.execute(gate.wait())
    iopub_until(kc, msg_id, started)
    # the cell cannot end before the gate opens: these replies came first
    assert dap("debugInfo")["body"]["isStarted"] is False
    info = reply_to(kc, send_request(kc, "kernel_info_request", channel="control"),
                    channel="control")["content"]
    assert info["debugger"] is True and "debugger" in info["supported_features"]
    gate.open()
    assert reply_to(kc, msg_id)["content"]["status"] == "ok"


def test_without_a_client_the_browser_uses_the_input_box_and_serves_the_debugger(fresh_kernel):
    _, kc = fresh_kernel
    dap = Dap(kc)
    dap.start()
    dap("disconnect", {})
    msg_id = kc.execute("f <- function(v) { browser(); v * 2 }; f(21)", allow_stdin=True)
    assert kc.get_stdin_msg(timeout=TIMEOUT)["content"]["prompt"] == "Browse[1]> "
    # a client's requests reach R while it waits at the prompt
    assert dap("initialize", {"clientID": "late", "adapterID": "corvane"})["body"][
        "supportsConfigurationDoneRequest"] is True
    kc.input("v")
    assert kc.get_stdin_msg(timeout=TIMEOUT)["content"]["prompt"] == "Browse[1]> "
    kc.input("c")
    assert reply_to(kc, msg_id)["content"]["status"] == "ok"
    msgs = outputs_of(kc, msg_id)
    assert "[1] 21" in text_of(msgs)
    results = [m["content"]["data"]["text/plain"] for m in msgs if m["msg_type"] == "execute_result"]
    assert results == ["[1] 42"]


def test_unknown_commands_are_refused_in_the_adapter_s_terms(fresh_kernel):
    _, kc = fresh_kernel
    dap = Dap(kc)
    for command, arguments in [("nonsense", None), ("stackTrace", {"threadId": 1}),
                               ("variables", {"variablesReference": 999})]:
        reply = dap(command, arguments, ok=False)
        assert reply["success"] is False and reply["message"], reply
    reply, msgs = run(kc, "cat('ok')", check=True)
    assert text_of(msgs) == "ok"
