#!/usr/bin/env python3
"""Writes the seed corpus of processlink_reader_fuzz: byte streams a parent
might write to the child's read pipe, each a run of frames (4-byte
little-endian length, then a binary property list), well-formed or damaged.

Usage: fuzz/make_processlink_corpus.py [OUTPUT_DIR]
       (default: fuzz/corpus/processlink_reader_fuzz)
The output is deterministic; rerunning it rewrites the same files.
"""

import datetime
import os
import plistlib
import struct
import sys

LIMIT = 64 * 1024 * 1024


def frame(body):
    return struct.pack("<I", len(body)) + body


def bplist(value):
    return plistlib.dumps(value, fmt=plistlib.FMT_BINARY, sort_keys=True)


def message(session, command="Sync", **params):
    return bplist({"Session": session, "Command": command, "Params": params,
                   "Sig": b"\xde\xad"})


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "corpus", "processlink_reader_fuzz")
    os.makedirs(out, exist_ok=True)
    typical = message(1, Name="caf\u00e9", Count=-3, Big=2**64 - 1, Ratio=1.5, Done=True,
                      When=datetime.datetime(2026, 12, 22, 17, 0, 0),
                      Blob=bytes(range(32)), List=[1, "two"], Nested={"Deep": False})
    m2 = message(2, "Ping")
    seeds = {
        "empty.stream": b"",
        "one_message.stream": frame(typical),
        "two_messages_zero_length_between.stream": frame(typical) + frame(b"") + frame(m2),
        "not_a_plist_then_good.stream": frame(b"not a plist") + frame(m2),
        "array_body_then_good.stream": frame(bplist([1, 2, 3])) + frame(m2),
        "cut_plist_then_good.stream": frame(typical[:-5]) + frame(m2),
        "oversize_length.stream": frame(m2) + struct.pack("<I", LIMIT + 1) + m2,
        "length_at_limit_truncated.stream": frame(m2) + struct.pack("<I", LIMIT) + m2,
        "truncated_body.stream": frame(m2) + frame(typical)[:20],
        "truncated_length.stream": frame(m2) + b"\x05\x00",
        "batch.stream": b"".join(frame(message(i, Index=i, Text="r" * (i % 7))) for i in range(40)),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
