#!/usr/bin/python3
"""The output-path figures of run.py alone, quickly, side by side in one run:
round trip, 20,000 small writes, one 10 MB write and a cell of 100 visible
values, for CorvaneKernel (the one R finds: set R_LIBS for a private build),
ipykernel and the no-work kernel, interleaved round by round.

  /usr/bin/python3 bench/kernels/output_bench.py [--rounds N] [--requests N] [--baseline LIB]

--baseline LIB adds a second CorvaneKernel, the one installed in the R
library LIB (say, a build of the previous commit), to compare two builds in
the same run.
"""

import argparse
import json
import shutil
import statistics
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--requests", type=int, default=300)
    ap.add_argument("--only", default="corvane,python,null")
    ap.add_argument("--no-streams", action="store_true", help="leave out the two write loads")
    ap.add_argument("--baseline", help="R library holding the CorvaneKernel to compare with")
    args = ap.parse_args()
    root = Path(tempfile.mkdtemp(prefix="corvane-bench-"))
    try:
        ksm = run.write_specs(root)
        candidates = [run.Kernel("corvane", "CorvaneKernel", "bench-corvane", run.R_CODE)]
        if args.baseline:
            spec = json.loads((root / "kernels" / "bench-corvane" / "kernel.json").read_text())
            spec["env"] = dict(spec.get("env", {}), R_LIBS=str(Path(args.baseline).resolve()))
            (root / "kernels" / "bench-baseline").mkdir()
            (root / "kernels" / "bench-baseline" / "kernel.json").write_text(json.dumps(spec))
            candidates.append(run.Kernel("baseline", "baseline", "bench-baseline", run.R_CODE))
            args.only += ",baseline"
        kernels = [k for k in (*candidates,
                               run.Kernel("python", "ipykernel", "bench-python", run.PY_CODE),
                               run.Kernel("null", "no-work kernel", "bench-null", run.PY_CODE))
                   if k.key in args.only.split(",")]
        samples = {k.key: {} for k in kernels}
        for r in range(args.rounds):
            for k in kernels:
                print("round %d/%d: %s" % (r + 1, args.rounds, k.label), file=sys.stderr, flush=True)
                add = lambda key, v: samples[k.key].setdefault(key, []).append(v)
                s = run.Session(ksm, k)
                try:
                    rtts = run.measure_roundtrips(s, args.requests)
                    add("rtt", statistics.median(rtts) * 1e3)
                    if k.key == "null":
                        continue
                    if not args.no_streams:
                        add("small", run.measure_stream(s, "small", run.SMALL_BYTES))
                        add("bulk", run.measure_stream(s, "bulk", run.BULK_BYTES))
                    if k.key in ("corvane", "baseline"):
                        values = [run.measure_values(s) * 1e3 for _ in range(5)]
                        displays = [run.measure_displays(s) * 1e3 for _ in range(5)]
                        add("values100", statistics.median(values))
                        add("displays100", statistics.median(displays))
                        add("per_value", 1e3 * (statistics.median(values) - statistics.median(rtts) * 1e3) / 100)
                        add("mark", 1e3 * (statistics.median(values) - statistics.median(displays)) / 100)
                finally:
                    s.stop()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    med = {k: {m: statistics.median(v) for m, v in d.items()} for k, d in samples.items()}
    rows = [("rtt", "round trip `1 + 1`", "ms"), ("small", "2 MB in 20,000 writes", "MB/s"),
            ("bulk", "one 10 MB write", "MB/s"), ("values100", "cell of 100 values", "ms"),
            ("displays100", "100 displays from one expression", "ms"),
            ("per_value", "per value beyond a round trip", "us"),
            ("mark", "per ordering point beyond publishing", "us")]
    print("| measure | " + " | ".join(k.label for k in kernels) + " | ratio |")
    print("|---|" + "---:|" * len(kernels) + "---|")
    for key, label, unit in rows:
        cells = ["%.3g %s" % (med[k.key][key], unit) if key in med[k.key] else "n/a" for k in kernels]
        c = med.get("corvane", {}).get(key)
        note = ""
        if c and key in med.get("baseline", {}):
            note = "%.2fx baseline; " % (c / med["baseline"][key])
        if key == "rtt" and c and "null" in med:
            note += "%.2fx no-work" % (c / med["null"]["rtt"])
        elif key in ("small", "bulk") and c and key in med.get("python", {}):
            note += "%.2fx ipykernel" % (c / med["python"][key])
        print("| %s | %s | %s |" % (label, " | ".join(cells), note))


if __name__ == "__main__":
    main()
