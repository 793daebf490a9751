"""Debugger latencies, for this kernel and ipykernel side by side.

  /usr/bin/python3 bench/dap_latency.py [--kernel corvane|python3] [--label NAME] [--rounds N] [--plain]

Rows (milliseconds, median and 95th percentile of N rounds):
  stopped <command>   a debug request answered while the kernel is stopped at
                      a breakpoint (stackTrace, scopes, variables, evaluate,
                      debugInfo)
  computing <request> debugInfo and kernel_info on control while a cell computes
  1 + 1 <client>      a cell's round trip with no debugger client, and with one
                      attached but no breakpoint

The kernel spec "corvane" loads the build that R_LIBS names, so the same rows
can be taken for two builds (before and after a change)."""
import argparse
import os
import statistics
import tempfile
import time

from jupyter_client.manager import start_new_kernel

CELLS = {
    "corvane": {
        "define": "f <- function(a) {\n  x <- a\n  y <- x + 1\n  y * 2\n}\n",
        "line": 3,
        "call": "z <- f(3)\n",
        "evaluate": "x * 10",
        "wait": "while (!file.exists('%s')) Sys.sleep(0.01)",
        "add": "1 + 1",
    },
    "python3": {
        "define": "def f(a):\n    x = a\n    y = x + 1\n    return y * 2\n",
        "line": 3,
        "call": "z = f(3)\n",
        "evaluate": "x * 10",
        "wait": "import os, time\nwhile not os.path.exists('%s'): time.sleep(0.01)",
        "add": "1 + 1",
    },
}


class Client:
    def __init__(self, kc):
        self.kc = kc
        self.seq = 0

    def dap(self, command, arguments=None):
        self.seq += 1
        content = {"type": "request", "seq": self.seq, "command": command,
                   "arguments": arguments or {}}
        msg = self.kc.session.msg("debug_request", content)
        start = time.perf_counter()
        self.kc.control_channel.send(msg)
        reply = self.reply(msg, "control")
        return reply["content"], (time.perf_counter() - start) * 1000

    def control(self, msg_type):
        msg = self.kc.session.msg(msg_type, {})
        start = time.perf_counter()
        self.kc.control_channel.send(msg)
        self.reply(msg, "control")
        return (time.perf_counter() - start) * 1000

    def reply(self, msg, channel):
        get = getattr(self.kc, "get_%s_msg" % channel)
        while True:
            reply = get(timeout=60)
            if reply["parent_header"].get("msg_id") == msg["header"]["msg_id"]:
                return reply

    def event(self, name):
        while True:
            msg = self.kc.get_iopub_msg(timeout=60)
            if msg["msg_type"] == "debug_event" and msg["content"]["event"] == name:
                return msg["content"]

    def execute(self, code):
        start = time.perf_counter()
        msg_id = self.kc.execute(code)
        while True:
            reply = self.kc.get_shell_msg(timeout=60)
            if reply["parent_header"].get("msg_id") == msg_id:
                return (time.perf_counter() - start) * 1000


def row(name, samples):
    samples = sorted(samples)
    p95 = samples[min(len(samples) - 1, int(len(samples) * 0.95))]
    return "| %s | %.2f | %.2f |" % (name, statistics.median(samples), p95)


def attach(client, cells, lines=()):
    client.dap("initialize", {"clientID": "bench", "adapterID": "bench", "pathFormat": "path",
                              "linesStartAt1": True, "columnsStartAt1": True})
    client.dap("attach", {})
    path = client.dap("dumpCell", {"code": cells["define"]})[0]["body"]["sourcePath"]
    client.dap("setBreakpoints", {"source": {"path": path},
                                  "breakpoints": [{"line": n} for n in lines]})
    client.dap("configurationDone", {})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kernel", default="corvane")
    parser.add_argument("--label", default="")
    parser.add_argument("--rounds", type=int, default=50)
    parser.add_argument("--plain", action="store_true",
                        help="only the rows without a debugger (a build that has none)")
    args = parser.parse_args()
    cells = CELLS[args.kernel]
    label = args.label or args.kernel
    rows = []

    km, kc = start_new_kernel(kernel_name=args.kernel, startup_timeout=60)
    client = Client(kc)
    try:
        # 1 + 1 without a client
        for _ in range(20):
            client.execute(cells["add"])
        rows.append(row("1 + 1, no client (%s)" % label,
                        [client.execute(cells["add"]) for _ in range(args.rounds * 4)]))

        # computing: control requests while a cell waits on a file
        gate = os.path.join(tempfile.mkdtemp(), "gate")
        msg_id = kc.execute(cells["wait"] % gate)
        time.sleep(0.5)   # the cell is well into its loop
        rows.append(row("computing, debugInfo (%s)" % label,
                        [client.dap("debugInfo")[1] for _ in range(args.rounds)]))
        rows.append(row("computing, kernel_info (%s)" % label,
                        [client.control("kernel_info_request") for _ in range(args.rounds)]))
        open(gate, "w").close()
        while kc.get_shell_msg(timeout=60)["parent_header"].get("msg_id") != msg_id:
            pass

        if args.plain:
            return
        # attached, no breakpoint in what runs
        attach(client, cells)
        client.execute(cells["define"])
        for _ in range(20):
            client.execute(cells["add"])
        rows.append(row("1 + 1, client attached (%s)" % label,
                        [client.execute(cells["add"]) for _ in range(args.rounds * 4)]))

        # stopped at a breakpoint
        path = client.dap("dumpCell", {"code": cells["define"]})[0]["body"]["sourcePath"]
        client.dap("setBreakpoints", {"source": {"path": path},
                                      "breakpoints": [{"line": cells["line"]}]})
        client.execute(cells["define"])
        msg_id = kc.execute(cells["call"])
        client.event("stopped")
        frames = client.dap("stackTrace", {"threadId": 1})[0]["body"]["stackFrames"]
        frame = frames[0]["id"]
        scopes = client.dap("scopes", {"frameId": frame})[0]["body"]["scopes"]
        reference = scopes[0]["variablesReference"]
        for name, command, arguments in [
                ("stackTrace", "stackTrace", {"threadId": 1}),
                ("scopes", "scopes", {"frameId": frame}),
                ("variables", "variables", {"variablesReference": reference}),
                ("evaluate", "evaluate", {"expression": cells["evaluate"], "frameId": frame,
                                          "context": "repl"}),
                ("debugInfo", "debugInfo", {})]:
            rows.append(row("stopped, %s (%s)" % (name, label),
                            [client.dap(command, arguments)[1] for _ in range(args.rounds)]))
        client.dap("continue", {"threadId": 1})
        while kc.get_shell_msg(timeout=60)["parent_header"].get("msg_id") != msg_id:
            pass
        client.dap("disconnect", {"restart": False, "terminateDebuggee": True})
    finally:
        kc.stop_channels()
        km.shutdown_kernel(now=True)
        print("| row | median ms | p95 ms |")
        print("|---|---|---|")
        print("\n".join(rows))


if __name__ == "__main__":
    main()
