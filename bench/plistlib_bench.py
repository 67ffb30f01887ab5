#!/usr/bin/env python3
"""Times Python's plistlib on the benchmark shapes, and sets the figures of
plist_bench beside them.

  plistlib_bench.py time CORPUS_DIR        print plistlib's figures as JSON
  plistlib_bench.py table OURS.json... --plistlib THEIRS.json...
                                           print one table: ours, plistlib,
                                           the ratio, and the 1 MiB shape
                                           against memcpy

OURS are plist_bench's JSON reports (--benchmark_out), THEIRS the output of
"time"; several of each, from rounds taken in turn, give each side the
same chances on a busy machine.

CORPUS_DIR holds the binary forms that `plist_bench --write-corpus=DIR`
writes, so both sides work on the same bytes. Decoding is plistlib.loads of
those bytes; encoding is plistlib.dumps(FMT_BINARY) of the value that loads
gave. Each figure is the best of several runs on both sides: other work on
the machine only ever slows a run down, so the fastest is the truest.
"""

import json
import os
import plistlib
import sys
import timeit

SHAPES = ["tiny", "typical", "batch1000", "records1000", "blob1MiB"]
REPEATS = 5

# What plist_bench must reach; shapes without a target are shown only.
RATIO_TARGET = 50.0
RATIO_SHAPES = {"typical", "batch1000"}
MEMCPY_TARGET = 2.0


def per_second(stmt):
    timer = timeit.Timer(stmt)
    number, _ = timer.autorange()
    runs = timer.repeat(repeat=REPEATS, number=number)
    return number / min(runs)


def time_plistlib(corpus):
    results = {}
    for shape in SHAPES:
        with open(os.path.join(corpus, shape + ".bplist"), "rb") as f:
            data = f.read()
        value = plistlib.loads(data)
        results[shape] = {
            "bytes": len(data),
            "decode": per_second(lambda: plistlib.loads(data)),
            "encode": per_second(lambda: plistlib.dumps(value, fmt=plistlib.FMT_BINARY)),
        }
    return results


def load_ours(paths):
    """The best repetition of every benchmark in plist_bench's JSON reports."""
    benchmarks = []
    for path in paths:
        with open(path) as f:
            benchmarks += json.load(f)["benchmarks"]
    ours = {}
    for b in benchmarks:
        if b.get("run_type", "iteration") != "iteration" or "error_occurred" in b:
            continue
        name = b.get("run_name", b["name"])
        if name in ours and ours[name]["items"] >= b["items_per_second"]:
            continue
        ours[name] = {"items": b["items_per_second"], "bytes": b["bytes_per_second"],
                      "allocs": b.get("allocs/op", 0.0)}
    return ours


def load_theirs(paths):
    """The best of plistlib's figures over the rounds."""
    best = {}
    for path in paths:
        with open(path) as f:
            for shape, t in json.load(f).items():
                b = best.setdefault(shape, dict(t))
                for op in ("decode", "encode"):
                    b[op] = max(b[op], t[op])
    return best


def table(ours, theirs):
    mb = 1e6
    head = "%-10s %-6s %9s | %14s %10s %10s %9s | %14s %10s | %8s" % (
        "shape", "op", "bytes", "ours msg/s", "ours MB/s", "ours us", "allocs",
        "plistlib msg/s", "MB/s", "ratio")
    lines = [head, "-" * len(head)]
    missed = []
    for shape in SHAPES:
        for op in ("decode", "encode"):
            o = ours.get("%s/%s" % (op, shape))
            t = theirs[shape]
            if o is None:
                lines.append("%-10s %-6s   (no figure from plist_bench)" % (shape, op))
                continue
            ratio = o["items"] / t[op]
            mark = ""
            if shape in RATIO_SHAPES:
                ok = ratio >= RATIO_TARGET
                mark = " ok" if ok else " MISS"
                if not ok:
                    missed.append("%s %s: %.1fx plistlib, target %.0fx" % (shape, op, ratio, RATIO_TARGET))
            lines.append("%-10s %-6s %9d | %14.0f %10.1f %10.3f %9.0f | %14.0f %10.1f | %7.1fx%s" % (
                shape, op, t["bytes"], o["items"], o["bytes"] / mb, 1e6 / o["items"], o["allocs"],
                t[op], t[op] * t["bytes"] / mb, ratio, mark))
    lines.append("")
    for shape in SHAPES:
        floor, dec = ours.get("copy/%s" % shape), ours.get("decode/%s" % shape)
        if floor and dec:
            lines.append("%s decode %.3f us; making its %.0f heap blocks alone (a copy, no bytes read) "
                         "%.3f us, %.0f%% of it" % (shape, 1e6 / dec["items"], floor["allocs"], 1e6 / floor["items"],
                                                   100.0 * dec["items"] / floor["items"]))
    copy = ours.get("memcpy/blob1MiB")
    if copy:
        lines.append("")
        for op in ("decode", "encode"):
            o = ours.get("%s/blob1MiB" % op)
            if o is None:
                continue
            slower = copy["bytes"] / o["bytes"]
            ok = slower <= MEMCPY_TARGET
            if not ok:
                missed.append("blob1MiB %s: %.2fx memcpy's time, target %.1fx" % (op, slower, MEMCPY_TARGET))
            lines.append("blob1MiB %s: %.0f MB/s against memcpy's %.0f MB/s: %.2fx memcpy's time%s" % (
                op, o["bytes"] / mb, copy["bytes"] / mb, slower, " ok" if ok else " MISS"))
    lines.append("")
    lines.append("targets missed: " + ("; ".join(missed) if missed else "none"))
    return "\n".join(lines)


def main():
    args = sys.argv[1:]
    if len(args) == 2 and args[0] == "time":
        json.dump(time_plistlib(args[1]), sys.stdout, indent=2)
        print()
        return
    if len(args) >= 4 and args[0] == "table" and "--plistlib" in args[2:-1]:
        split = args.index("--plistlib")
        print(table(load_ours(args[1:split]), load_theirs(args[split + 1:])))
        return
    sys.exit(__doc__)


if __name__ == "__main__":
    main()
