#!/usr/bin/env python3
"""Sets the benchmark figures that scripts/bench gathered beside their
baselines, prints one table and writes the figures as JSON.

  bench_table.py RESULTS_DIR JSON_FILE

RESULTS_DIR holds, for each benchmark program B and round R, B-R.log (its
output) and B-R.json: Google Benchmark's JSON report, or for e2e_bench and
stall_bench their own figures; plistlib-R.json is plistlib_bench.py's.
Every figure is the best of the rounds: the highest rate, the lowest time
or memory.

JSON_FILE gets a list, one object a figure: benchmark, figure, value, unit,
baseline, baseline_value, ratio (value / baseline_value), target,
target_op (">=" or "<="; the target applies to the ratio, or to the value
where there is no baseline), ok (null without a target) and, where there
is a second baseline, baseline2, baseline2_value, ratio2; and "note" where
a figure needs one.
"""

import glob
import json
import os
import re
import sys

out, json_path = sys.argv[1], sys.argv[2]


class Row:
    """The best figures of one Google Benchmark row over every round."""

    def __init__(self):
        self.items = 0.0  # items (messages, frames) per second
        self.bytes = 0.0  # bytes per second
        self.error = None

    def rate(self, unit):
        return self.items if unit == "items" else self.bytes


def rounds_of(bench):
    return sorted(glob.glob(os.path.join(out, bench + "-*.json")))


def load(bench):
    rows = {}
    for path in rounds_of(bench):
        with open(path) as f:
            report = json.load(f)
        for b in report.get("benchmarks", []):
            name = re.sub(r"/real_time$", "", b.get("run_name", b["name"]))
            row = rows.setdefault(name, Row())
            if b.get("error_occurred"):
                row.error = b.get("error_message", "error")
                continue
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
                continue
            row.items = max(row.items, b.get("items_per_second", 0.0))
            row.bytes = max(row.bytes, b.get("bytes_per_second", 0.0))
    return rows


def load_plistlib():
    best = {}
    for path in sorted(glob.glob(os.path.join(out, "plistlib-*.json"))):
        with open(path) as f:
            for shape, t in json.load(f).items():
                b = best.setdefault(shape, {"decode": 0.0, "encode": 0.0, "bytes": t["bytes"]})
                for op in ("decode", "encode"):
                    b[op] = max(b[op], t[op])
    return best


def figure(bench, name, value, unit, baselines=(), target=None, op=">=", note=None):
    """One figure; `baselines` a list of (name, value); the target applies to
    the ratio against the first baseline, or to the value without one."""
    f = {"benchmark": bench, "figure": name, "value": value, "unit": unit,
         "baseline": None, "baseline_value": None, "ratio": None,
         "target": target, "target_op": op if target is not None else None, "ok": None}
    for i, (label, base) in enumerate(baselines):
        ratio = value / base if value and base else None
        prefix = "baseline" if i == 0 else "baseline%d" % (i + 1)
        f[prefix] = label
        f[prefix + "_value"] = base
        f["ratio" if i == 0 else "ratio%d" % (i + 1)] = ratio
    measured = f["ratio"] if baselines else value
    if target is not None and measured is not None:
        f["ok"] = measured >= target if op == ">=" else measured <= target
    if note:
        f["note"] = note
    return f


# ---- Google Benchmark programs: (figure row, unit, [(label, baseline row or
# number)], target) a pair.

def gbench_figures(bench, rows, pairs):
    short = bench[:-len("_bench")]
    used = set()
    figures = []
    for name, unit, baselines, target in pairs:
        row = rows.get(name)
        if row is None:
            continue
        used.add(name)
        bases = []
        for label, base in baselines:
            if isinstance(base, str):
                used.add(base)
                base_row = rows.get(base)
                base = base_row.rate(unit) if base_row and not base_row.error else None
            bases.append((label, base))
        value = row.rate(unit) if not row.error else None
        figures.append(figure(short, name, value, "msg/s" if unit == "items" else "B/s", bases, target,
                              note=row.error))
    for name in sorted(rows):
        if name in used:
            continue
        row = rows[name]
        unit = "B/s" if row.bytes else "msg/s"
        figures.append(figure(short, name, (row.bytes or row.items) or None, unit, note=row.error))
    return figures


def plist_pairs(rows):
    plistlib = load_plistlib()
    pairs = []
    targets = {"decode": 5.0, "encode": 10.0}
    targeted = ("typical", "batch1000", "records1000")
    for shape in ("tiny", "typical", "batch1000", "records1000", "blob1MiB"):
        for op in ("decode", "encode"):
            target = targets[op] if shape in targeted else None
            theirs = plistlib.get(shape, {}).get(op)
            pairs.append(("%s/%s" % (op, shape), "items",
                          [("libplist %s" % op, "libplist_%s/%s" % (op, shape)), ("plistlib %s" % op, theirs)],
                          target))
        # The same value built by code, beside the same libplist encode.
        pairs.append(("encode_built/%s" % shape, "items", [("libplist encode", "libplist_encode/%s" % shape)],
                      targets["encode"] if shape in targeted else None))
    for op in ("decode", "encode"):
        # Within 1.1 times memcpy's time: at least 1/1.1 of its rate.
        pairs.append(("%s/blob1MiB" % op, "bytes", [("memcpy/blob1MiB", "memcpy/blob1MiB")], 1 / 1.1))
    for shape in ("tiny", "typical", "batch1000", "records1000", "blob1MiB"):
        pairs.append(("decode/%s" % shape, "items", [("copy/%s (heap blocks alone)" % shape, "copy/%s" % shape)], None))
    # The scan that builds no value, beside the read that does: at least
    # twice its rate on the shapes a relay checks most, three times on the
    # records a sync carries.
    for shape in ("tiny", "small", "typical", "batch1000", "records1000", "blob1MiB"):
        target = {"small": 2.0, "typical": 2.0, "batch1000": 2.0, "records1000": 3.0}.get(shape)
        pairs.append(("scan/%s" % shape, "items", [("decode/%s" % shape, "decode/%s" % shape)], target))
    return pairs


def processlink_pairs(rows):
    pairs = []
    for shape in ("typical", "batch1000"):
        for kind in ("link", "link_encoding"):
            pairs.append(("%s/%s" % (kind, shape), "bytes", [("plain_copy/%s" % shape, "plain_copy/%s" % shape)], None))
        pairs.append(("link/%s" % shape, "items", [("decode_in_memory/%s" % shape, "decode_in_memory/%s" % shape)],
                      None))
    return pairs


def service_connection_pairs(rows):
    pairs = []
    for kind in ("roundtrip", "send", "receive"):
        for shape in ("ping", "typical", "blob64k"):
            bare = "%s/socketpair/%s" % (kind, shape)
            # Within 1.2 times the socketpair's time per frame.
            pairs.append(("%s/library/%s" % (kind, shape), "items", [(bare, bare)], 1 / 1.2))
    return pairs


def link_pairs(rows):
    pairs = []
    for shape in ("typical", "batch1000"):
        bare = "bare_socket/%s" % shape
        down = "device_to_host/%s" % shape
        up = "host_to_device/%s" % shape
        for base in (bare, "bare_socket_decoding_posted/%s" % shape, "decode_in_memory/%s" % shape):
            pairs.append((down, "bytes", [(base, base)], None))
        for base in (bare, "encode_in_memory/%s" % shape):
            pairs.append((up, "bytes", [(base, base)], None))
    return pairs


GBENCH_RULES = {
    "plist_bench": plist_pairs,
    "processlink_bench": processlink_pairs,
    "service_connection_bench": service_connection_pairs,
    "link_bench": link_pairs,
}


# ---- e2e_bench: each figure's values by middle, best of the rounds.

LOWER_IS_BETTER = {"us", "ms", "KiB", "1/s"}


def best_of(bench):
    best = {}
    for path in rounds_of(bench):
        with open(path) as f:
            for item in json.load(f):
                key = item.get("figure") or item.get("scenario")
                if key not in best:
                    best[key] = item
                    continue
                kept = best[key]
                for middle, value in item.get("values", {}).items():
                    old = kept["values"].get(middle)
                    lower = item["unit"] in LOWER_IS_BETTER
                    if old is None or (value < old if lower else value > old):
                        kept["values"][middle] = value
    return best


def e2e_rate_target(shape):
    """tqh / relay, each way: 0.5 small, 0.6 typical and the record batches,
    0.9 from 4 KiB up."""
    if shape == "small":
        return 0.5
    if shape in ("typical", "records1000", "batch1000"):
        return 0.6
    return 0.9


def e2e_harness_bound(v, time):
    """True when the harness's direct path (no middle) is not at least twice
    as fast as the relay: then the figure says nothing of tqh."""
    direct, relay = v.get("direct"), v.get("relay")
    if not direct or not relay:
        return False
    return (relay / direct if time else direct / relay) < 2.0


def e2e_figures():
    best = best_of("e2e_bench")
    figures = []
    for key, item in best.items():
        v = item["values"]
        if "/" in key and key.split("/")[0] in ("parent_to_device", "device_to_parent"):
            shape = key.split("/")[1]
            f = figure("e2e", key, v.get("tqh"), "msg/s",
                       [("relay", v.get("relay")), ("decode_relay", v.get("decode_relay"))], e2e_rate_target(shape),
                       note="frame %d B" % item.get("frame_bytes", 0))
        elif key.startswith("roundtrip/"):
            f = figure("e2e", key, v.get("tqh"), "us",
                       [("relay", v.get("relay")), ("decode_relay", v.get("decode_relay"))], 1.15, op="<=")
        else:
            figures.append(figure("e2e", key, v.get("tqh"), item["unit"]))
            continue
        if e2e_harness_bound(v, key.startswith("roundtrip/")):
            # Not a ratio of tqh's: the harness was the bound.
            f["ok"] = None
            f["note"] = "harness-bound (direct %s, relay %s)" % (v.get("direct"), v.get("relay"))
        figures.append(f)
    # The trace's cost: tqh with its trace on beside the same tqh without,
    # at least 0.9 on every shape.
    for key, item in best.items():
        v = item["values"]
        parts = key.split("/")
        if "tqh_trace" in v and parts[0] in ("parent_to_device", "device_to_parent"):
            figures.append(figure("e2e", "trace " + key, v.get("tqh_trace"), item["unit"],
                                  [("tqh, trace off", v.get("tqh"))], 0.9))
    # The harness: the plain relay beside no middle at all.
    for key, item in best.items():
        v = item["values"]
        if "direct" in v:
            figures.append(figure("e2e", "harness " + key + " (relay)", v.get("relay"), item["unit"],
                                  [("direct (no middle)", v.get("direct"))]))
    return figures


def stall_figures():
    best = {}
    for path in rounds_of("stall_bench"):
        with open(path) as f:
            for o in json.load(f):
                kept = best.get(o["scenario"])
                if kept is None or (not o["over_cap"] and (kept["over_cap"] or o["peak_kib"] < kept["peak_kib"])):
                    best[o["scenario"]] = o
    figures = []
    for name, o in best.items():
        mib = o["peak_kib"] / 1024.0
        sent = o["sent_messages"] * o["frame_bytes"] / 2 ** 20
        if name != "queue":
            facts = "sent %.0f MiB in %.1f s; writes %s; " % (sent, o["seconds"],
                                                              "blocked" if o["sender_blocked"] else "never held back")
            if o["over_cap"] or o["died"]:
                facts += "over cap, stopped" if o["over_cap"] else "tqh died"
            else:
                facts += "%d of %d delivered%s" % (o["delivered"], o["sent_messages"],
                                                   " in order" if o["in_order"] else ", NOT in order")
            f = figure("stall", name + "/peak_resident", mib, "MiB", target=256, op="<=", note=facts)
            # The target holds only with the rest of it: held back, nothing lost.
            if f["ok"] is not None:
                f["ok"] = f["ok"] and o["sender_blocked"] and o["in_order"] and not o["over_cap"]
            figures.append(f)
            continue
        if o["queued"]:
            per = (o["queued_kib"] - o["before_kib"]) * 1024.0 / o["queued"]
            figures.append(figure("stall", "queue/resident_per_message", per, "B",
                                  [("frame", float(o["frame_bytes"]))], 2.0, op="<=",
                                  note="%d queued" % o["queued"]))
        if o["after_kib"]:
            over = (o["after_kib"] - o["before_kib"]) / 1024.0
            f = figure("stall", "queue/resident_after_drain_over_before", over, "MiB", target=32.0, op="<=",
                       note="%.1f MiB before, %.1f MiB after; %d of %d delivered%s" % (
                           o["before_kib"] / 1024.0, o["after_kib"] / 1024.0, o["delivered"], o["sent_messages"],
                           " in order" if o["in_order"] else ", NOT in order"))
            if f["ok"] is not None:
                f["ok"] = f["ok"] and o["in_order"]
            figures.append(f)
        elif o["over_cap"]:
            figures.append(figure("stall", "queue/resident_after_drain_over_before", None, "MiB",
                                  note="over cap, stopped"))
    return figures


def show(value, unit):
    if value is None:
        return "-"
    if unit == "msg/s":
        for scale, letter in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
            if value >= scale:
                return "%.2f%s msg/s" % (value / scale, letter)
        return "%.0f msg/s" % value
    if unit == "B/s":
        return "%.1f MB/s" % (value / 1e6)
    if unit == "KiB":
        return "%.1f MiB" % (value / 1024.0)
    if unit in ("us", "ms", "MiB", "1/s"):
        return "%.1f %s" % (value, unit)
    return "%.0f %s" % (value, unit)


benches = sorted(os.path.basename(p)[:-len("-1.log")] for p in glob.glob(os.path.join(out, "*-1.log")))
figures = []
notes = []
for bench in benches:
    if bench == "e2e_bench":
        figures += e2e_figures()
    elif bench == "stall_bench":
        figures += stall_figures()
    else:
        rows = load(bench)
        figures += gbench_figures(bench, rows, GBENCH_RULES.get(bench, lambda rows: [])(rows))
    # Lines a program prints besides its figures.
    with open(os.path.join(out, bench + "-1.log"), errors="replace") as f:
        for text in f:
            if text.startswith(("link at rest:", "idle for", "plist:")):
                notes.append("%s: %s" % (bench[:-len("_bench")], text.strip()))

lines = []
missed = []
for f in figures:
    ratio = "%.3f" % f["ratio"] if f["ratio"] is not None else "-"
    verdict = ""
    if f["target"] is not None:
        verdict = "%s %.2f %s" % (f["target_op"], f["target"], {True: "ok", False: "MISS", None: "-"}[f["ok"]])
        if f["ok"] is False:
            missed.append("%s %s: %s, target %s %.2f" % (
                f["benchmark"], f["figure"], ratio if f["ratio"] is not None else show(f["value"], f["unit"]),
                f["target_op"], f["target"]))
    base_unit = f["unit"]
    second = ("", "", "")
    if "baseline2" in f:
        second = (f["baseline2"], show(f["baseline2_value"], base_unit),
                  "%.3f" % f["ratio2"] if f["ratio2"] is not None else "-")
    lines.append((f["benchmark"], f["figure"], show(f["value"], f["unit"]) if f["value"] is not None else
                  (f.get("note") or "-"), f["baseline"] or "-", show(f["baseline_value"], base_unit)
                  if f["baseline"] else "-", ratio, verdict) + second + (f.get("note", "") if f["value"] else "",))

head = ("benchmark", "figure", "value", "baseline (same run)", "value", "ratio", "target",
        "second baseline", "value", "ratio", "note")
widths = [max(len(str(line[i])) for line in lines + [head]) for i in range(len(head))]
fmt = "  ".join("%%-%ds" % w if i in (0, 1, 3, 6, 7, 10) else "%%%ds" % w for i, w in enumerate(widths))
print((fmt % head).rstrip())
print("-" * len((fmt % head).rstrip()))
for line in lines:
    print((fmt % line).rstrip())
if notes:
    print("")
    for n in notes:
        print(n)
print("")
print("targets missed: " + ("; ".join(missed) if missed else "none"))
with open(json_path, "w") as f:
    json.dump(figures, f, indent=1)
    f.write("\n")
print("figures written to " + json_path)
