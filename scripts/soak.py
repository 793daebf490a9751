#!/usr/bin/env python3
"""Soak test: many execute requests with output against one kernel process.

Every request writes a line to stdout and one to stderr; each reply must be
"ok" and each request's output must arrive whole, before its idle. Threads,
file descriptors and sockets of the kernel process are sampled along the way
and must not grow after warm-up; its resident memory may grow by at most
--max-growth-mb between the end of warm-up and the end.

Every request is stored in the input history, as a notebook's cells are (the
kernel gets a Jupyter data directory of its own for the run). The per-cell
time and the resident memory of the first and the last --compare cells (10,000
by default) are reported side by side, with whether they stay within 5 % of
each other: a cost per cell that grows with the session shows there.

The default memory bound is 16 MB of slack (R's heap grows in steps) plus
640 bytes per request after warm-up. R 4.2 keeps the external pointer of every
connection that was ever a message sink (sink(type = "message") preserves it
and restoring the sink never releases it): that costs about 570 bytes per
execute request, whatever this kernel does. Anything the kernel itself kept
per request would come on top and break the bound within a long run.

    /usr/bin/python3 scripts/soak.py --requests 100000
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import zmq

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from raw_peer import KernelProcess, Peer, parent_id  # noqa: E402


class SoakFailure(AssertionError):
    pass


def sample(pid):
    fds = os.listdir("/proc/%d/fd" % pid)
    sockets = 0
    for fd in fds:
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:"):
                sockets += 1
        except OSError:
            pass
    status = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            status[name] = value.strip()
    return {"threads": int(status["Threads"]), "fds": len(fds), "sockets": sockets,
            "rss_mb": int(status["VmRSS"].split()[0]) / 1024.0}


SLACK_MB = 16.0
PER_REQUEST_BYTES = 640


def default_bound_mb(requests, warmup):
    return SLACK_MB + PER_REQUEST_BYTES * max(0, requests - warmup) / 2.0 ** 20


def backtraces(pid):
    """Every thread's stack of a stalled kernel, when gdb is there."""
    if not shutil.which("gdb"):
        return ""
    run = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt 30"],
                         capture_output=True, text=True, timeout=120)
    return "\n" + run.stdout[-12000:]


DRIFT_LIMIT = 0.05


def drift(samples, compare):
    """Per-cell time and resident memory of the first and the last `compare`
    cells, from the samples taken at the edges of both stretches."""
    at = {s["requests"]: s for s in samples}
    last = max(at)
    edges = [(0, compare), (last - compare, last)]
    stretches = []
    for start, end in edges:
        seconds = at[end]["seconds_exact"] - at[start]["seconds_exact"]
        stretches.append({"cells": end - start, "ms_per_cell": 1000.0 * seconds / (end - start),
                          "rss_mb": at[end]["rss_mb"]})
    first, final = stretches
    result = {"first": first, "last": final}
    for name in ("ms_per_cell", "rss_mb"):
        change = final[name] / first[name] - 1.0
        result[name + "_change"] = change
        result[name + "_within"] = abs(change) <= DRIFT_LIMIT
    return result


def report_drift(d, report):
    for label in ("first", "last"):
        s = d[label]
        report("  %-5s %6d cells: %.3f ms per cell, rss %.1f MB at their end"
               % (label, s["cells"], s["ms_per_cell"], s["rss_mb"]))
    for name, label in (("ms_per_cell", "per-cell time"), ("rss_mb", "resident memory")):
        report("  %s %+.1f %% from the first to the last stretch: %s 5 %%"
               % (label, 100 * d[name + "_change"],
                  "within" if d[name + "_within"] else "NOT within"))


def soak(requests, window=4, warmup=None, max_growth_mb=None, report=print, compare=10000,
         store_history=True):
    """Runs the soak; returns the samples (with the drift of the first and
    the last `compare` cells as `soak.last_drift`). Raises SoakFailure."""
    warmup = warmup if warmup is not None else max(500, requests // 20)
    if max_growth_mb is None:
        max_growth_mb = default_bound_mb(requests, warmup)
    compare = max(1, min(compare, requests // 2))
    every = max(1, requests // 20)
    data_dir = tempfile.mkdtemp(prefix="corvane-soak-data-")
    kernel = KernelProcess(env={"JUPYTER_DATA_DIR": data_dir})
    peer = Peer(kernel)
    samples = []
    try:
        first = peer.request("kernel_info_request", {})
        peer.collect([first], timeout=120)
        pending = {}  # msg_id -> [index, reply seen, idle seen, stdout, stderr]
        sent = finished = 0
        started = time.monotonic()
        poller = zmq.Poller()
        poller.register(peer.shell, zmq.POLLIN)
        poller.register(peer.iopub, zmq.POLLIN)

        def finish(msg_id):
            nonlocal finished
            index, _, _, out, err = pending.pop(msg_id)
            if out != "out %d\n" % index or err != "err %d\n" % index:
                raise SoakFailure("request %d: output %r / %r" % (index, out, err))
            finished += 1

        def take_sample():
            now = time.monotonic() - started
            s = dict(sample(kernel.proc.pid), requests=finished, seconds=round(now, 1),
                     seconds_exact=now)
            samples.append(s)
            report("  %(requests)7d requests %(seconds)7.1fs  threads %(threads)d  fds %(fds)d  "
                   "sockets %(sockets)d  rss %(rss_mb).1f MB" % s)

        take_sample()
        # Samples are taken with nothing in flight, at these counts.
        checkpoints = sorted({warmup, requests, compare, requests - compare}
                             | set(range(every, requests + 1, every)))
        while finished < requests:
            if not pending and checkpoints and finished >= checkpoints[0]:
                take_sample()
                while checkpoints and finished >= checkpoints[0]:
                    checkpoints.pop(0)
            limit = checkpoints[0] if checkpoints else requests
            while sent < limit and len(pending) < window:
                code = 'cat("out %d\\n"); message("err %d")' % (sent, sent)
                msg_id = peer.request("execute_request", {
                    "code": code, "silent": False, "store_history": store_history,
                    "user_expressions": {}, "allow_stdin": False, "stop_on_error": False})
                pending[msg_id] = [sent, False, False, "", ""]
                sent += 1
            if kernel.proc.poll() is not None:
                raise SoakFailure("the kernel exited: %r" % kernel.console()[-2000:])
            ready = dict(poller.poll(60000))
            if not ready:
                raise SoakFailure("no traffic for 60 s with %d requests in flight (%s); console: %r%s"
                                  % (len(pending), sorted(e[0] for e in pending.values()),
                                     kernel.console()[-2000:], backtraces(kernel.proc.pid)))
            for socket, is_shell in ((peer.shell, True), (peer.iopub, False)):
                if socket not in ready:
                    continue
                while True:
                    try:
                        msg = peer.parse(socket.recv_multipart(zmq.NOBLOCK))
                    except zmq.Again:
                        break
                    entry = pending.get(parent_id(msg))
                    if entry is None:
                        continue
                    kind = msg["header"]["msg_type"]
                    if is_shell:
                        if msg["content"].get("status") != "ok":
                            raise SoakFailure("request %d: %r" % (entry[0], msg["content"]))
                        entry[1] = True
                    elif kind == "stream":
                        entry[3 if msg["content"]["name"] == "stdout" else 4] += msg["content"]["text"]
                    elif kind == "status" and msg["content"]["execution_state"] == "idle":
                        entry[2] = True
                    if entry[1] and entry[2]:
                        finish(parent_id(msg))
        if samples[-1]["requests"] != finished:
            take_sample()
        soak.last_drift = drift(samples, compare)
        report_drift(soak.last_drift, report)
        check(samples, warmup, max_growth_mb)
        report("  resident memory grew by %.1f MB after warm-up (bound %.1f MB)"
               % (samples[-1]["rss_mb"] - [s for s in samples if 0 < s["requests"] <= warmup][-1]["rss_mb"],
                  max_growth_mb))
        if kernel.key.encode() in kernel.console():
            raise SoakFailure("the signing key was printed")
        return samples
    finally:
        peer.close()
        kernel.stop()
        shutil.rmtree(data_dir, ignore_errors=True)


def check(samples, warmup, max_growth_mb):
    """Descriptors of stream connections that R has just closed may still be
    open for a moment, so counts compare the least of the last three samples
    with the most seen up to warm-up: a leak grows past that, noise does not."""
    early = [s for s in samples if 0 < s["requests"] <= warmup]
    late = samples[-3:]
    for name in ("threads", "fds", "sockets"):
        before, after = max(s[name] for s in early), min(s[name] for s in late)
        if after > before:
            raise SoakFailure("%s grew from %d to %d" % (name, before, after))
    growth = samples[-1]["rss_mb"] - early[-1]["rss_mb"]
    if growth > max_growth_mb:
        raise SoakFailure("resident memory grew by %.1f MB (bound %.1f MB)" % (growth, max_growth_mb))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--requests", type=int, default=100000)
    parser.add_argument("--window", type=int, default=4, help="requests in flight")
    parser.add_argument("--max-growth-mb", type=float, default=None,
                        help="bound on resident memory growth (default: see above)")
    parser.add_argument("--compare", type=int, default=10000,
                        help="cells at the start and at the end whose cost is compared")
    parser.add_argument("--no-history", action="store_true",
                        help="requests with store_history false")
    args = parser.parse_args()
    print("soak: %d execute requests, %d in flight" % (args.requests, args.window))
    try:
        soak(args.requests, args.window, max_growth_mb=args.max_growth_mb,
             compare=args.compare, store_history=not args.no_history)
    except SoakFailure as e:
        print("soak FAILED:", e)
        return 1
    print("soak: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
