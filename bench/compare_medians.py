#!/usr/bin/env python3
"""The medians of several runs of bench/compare.sh, as the tables of
docs/benchmarks.md (Markdown).

Usage: bench/compare_medians.py RUN.json [RUN.json ...]

The runs are grouped by their N; for each N and each store and workload,
every figure is the median over the runs of that N (so with two runs, their
mean). Printed: per N the full table; then, over every N, one commit of
small_commits and small_inserts and one reload of reader_reload on their
own (milliseconds, and the bytes written or read); and orvalo5's seconds
over orvalo's, run by run (the two run back to back in each run, so that
this ratio moves less than either figure).
"""
import json
import statistics
import sys
from collections import defaultdict

OURS = ["orvalo", "orvalo5"]
ALONE = [
    ("small_commits", "commit_seconds", "written_bytes", "written"),
    ("small_inserts", "commit_seconds", "written_bytes", "written"),
    ("reader_reload", "reload_seconds", "reload_read_bytes", "read"),
]
FIELDS = ["seconds", "ops", "peak_rss_bytes", "base_rss_bytes", "disk_bytes", "written_bytes",
          "commit_seconds", "commit_max_seconds", "reload_seconds", "reload_read_bytes"]


def load(paths):
    """{n: {(store, workload): {field: median}}}, {n: number of runs}"""
    values = defaultdict(lambda: defaultdict(lambda: defaultdict(list)))
    runs = defaultdict(int)
    order = {}
    for path in paths:
        with open(path) as f:
            run = json.load(f)
        n = run["n"]
        runs[n] += 1
        for r in run["results"]:
            key = (r["store"], r["workload"])
            order.setdefault(key, len(order))
            for field in FIELDS:
                if field in r:
                    values[n][key][field].append(r[field])
    medians = {}
    for n, rows in values.items():
        medians[n] = {
            key: {f: statistics.median(v) for f, v in fields.items()}
            for key, fields in sorted(rows.items(), key=lambda kv: order[kv[0]])
        }
    return medians, runs


def ratio(a, b):
    return f"{a / b:.2f}x" if a and b else ""


def power(n):
    e = len(str(n)) - 1
    return f"10^{e}" if n == 10**e else str(n)


def full_table(n, rows):
    print(f"| workload | store | seconds | ops/s | peak MiB | disk MiB | orvalo/store | "
          f"orvalo5/store |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    for (store, workload), m in rows.items():
        cells = []
        for ours in OURS:
            o = rows.get((ours, workload))
            cells.append(ratio(o["seconds"], m["seconds"]) if o and ours != store else "")
        ops = m["ops"] / m["seconds"] if m["seconds"] else 0
        print(f"| {workload} | {store} | {m['seconds']:.3f} | {ops:.0f} | "
              f"{m['peak_rss_bytes'] / 2**20:.1f} | {m['disk_bytes'] / 2**20:.1f} | "
              f"{cells[0]} | {cells[1]} |")


def alone_table(medians, workload, seconds, moved, what):
    """One commit (or reload) per N: the mean ms, for commits also the mean
    of the others than the slowest, and the bytes moved."""
    ns = sorted(medians)
    commits = seconds == "commit_seconds"
    growth = f"{power(ns[-1])} / {power(ns[0])}" if len(ns) > 1 else None
    stores = []
    for n in ns:
        for store, w in medians[n]:
            if w == workload and store not in stores:
                stores.append(store)

    groups = [("ms", lambda m: 1000 * m[seconds] / m["ops"], True)]
    if commits:
        groups.append(("ms but the slowest",
                       lambda m: 1000 * (m[seconds] - m.get("commit_max_seconds", 0)) / (m["ops"] - 1),
                       True))
    groups.append((f"bytes {what}", lambda m: m[moved] / m["ops"], False))
    head = [f"{workload}: one {'commit' if commits else 'reload'}"]
    for title, _, with_growth in groups:
        head += [f"{title} at {power(n)}" for n in ns]
        if with_growth and growth:
            head.append(growth)
    print("| " + " | ".join(head) + " |")
    print("|---|" + "---:|" * (len(head) - 1))
    for store in stores:
        cells = [store]
        for _, value, with_growth in groups:
            xs = []
            for n in ns:
                m = medians[n].get((store, workload))
                xs.append(value(m) if m else None)
            cells += [("" if x is None else f"{x:.3f}" if with_growth else f"{x:.0f}")
                      for x in xs]
            if with_growth and growth:
                cells.append(ratio(xs[-1], xs[0]) if xs[0] and xs[-1] else "")
        print("| " + " | ".join(cells) + " |")


def paired_table(paths):
    """Per N and workload: orvalo5's seconds over orvalo's in each run, and
    their median, lowest and highest."""
    ratios = defaultdict(lambda: defaultdict(list))
    for path in paths:
        with open(path) as f:
            run = json.load(f)
        by = {(r["store"], r["workload"]): r["seconds"] for r in run["results"]}
        for (store, workload), seconds in by.items():
            v4 = by.get(("orvalo", workload))
            if store == "orvalo5" and v4:
                ratios[run["n"]][workload].append(seconds / v4)
    for n in sorted(ratios, reverse=True):
        print(f"\n| orvalo5/orvalo at {power(n)} | median | lowest | highest | runs |")
        print("|---|---:|---:|---:|---:|")
        for workload, rs in ratios[n].items():
            print(f"| {workload} | {statistics.median(rs):.2f} | {min(rs):.2f} | {max(rs):.2f} | "
                  f"{len(rs)} |")


def main(paths):
    if not paths:
        print(__doc__, file=sys.stderr)
        return 64
    medians, runs = load(paths)
    for n in sorted(medians, reverse=True):
        print(f"\n### N = {power(n)} (medians of {runs[n]} runs)\n")
        full_table(n, medians[n])
    for workload, seconds, moved, what in ALONE:
        print()
        alone_table(medians, workload, seconds, moved, what)
    paired_table(paths)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
