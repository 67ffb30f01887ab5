#!/usr/bin/env python3
"""Writes the seed corpus of link_frame_reader_fuzz: byte streams a device
might send on the sync service connection (4-byte little-endian length,
then a binary property list), each followed by the trailer that the target
reads from the end of its input: the read sizes, their count and the body
limit (see the comment at the top of link_frame_reader_fuzz.cpp).

Usage: fuzz/make_link_corpus.py [OUTPUT_DIR]
       (default: fuzz/corpus/link_frame_reader_fuzz)
The output is deterministic; rerunning it rewrites the same files.
"""

import os
import plistlib
import struct
import sys

AREA = 10240
LIMIT = 1 << 20


def frame(body):
    return struct.pack("<I", len(body)) + body


def message(session, command="Sync", **params):
    return plistlib.dumps({"Session": session, "Command": command, "Params": params},
                          fmt=plistlib.FMT_BINARY, sort_keys=True)


def fdp_int(value, low, high):
    """Bytes that make FuzzedDataProvider's ConsumeIntegralInRange(low, high)
    answer `value`: read from the end of the input, the last byte first."""
    span = high - low
    count = 0
    while count < 8 and (span >> (8 * count)) > 0:
        count += 1
    result = value - low
    return bytes((result >> (8 * i)) & 0xFF for i in range(count))


def trailer(reads, limit=LIMIT):
    # Consumed from the end: the limit, the count, then the reads in order.
    out = b""
    for r in reversed(reads):
        out += fdp_int(r, 1, AREA)
    out += fdp_int(len(reads), 1, 16)
    out += fdp_int(limit, 0, LIMIT)
    return out


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "corpus", "link_frame_reader_fuzz")
    os.makedirs(out, exist_ok=True)
    one = message(1, "Pong")
    two = message(2, Name="record", Count=3, Blob=bytes(range(40)))
    big = message(3, "Big", Data=bytes(3 * AREA))
    seeds = {
        "three_in_one_read": (frame(one) + frame(two) + frame(one), [AREA]),
        "split_length_fields": (frame(one) + frame(two), [1, 2, 3, 5, 7]),
        "byte_at_a_time": (frame(two) + frame(b"") + frame(one), [1]),
        "zero_length_frames": (frame(b"") * 3 + frame(one) + frame(b""), [6, 4]),
        "body_over_several_reads": (frame(big) + frame(one), [AREA, 4097]),
        "not_a_plist": (frame(b"hello") + frame(one), [3]),
        "oversize_length": (frame(one) + struct.pack("<I", 0xFFFFFFFF) + b"\x00" * 16, [AREA]),
        "at_the_limit": (struct.pack("<I", 64) + b"\x01" * 64 + frame(one), [10], 64),
        "over_the_limit": (struct.pack("<I", 65) + b"\x01" * 65 + frame(one), [10], 64),
        "truncated_body": (frame(two)[:-5], [9]),
        "truncated_length": (frame(one) + b"\x10\x00", [AREA]),
    }
    for name, seed in seeds.items():
        stream, reads = seed[0], seed[1]
        limit = seed[2] if len(seed) > 2 else LIMIT
        with open(os.path.join(out, name + ".stream"), "wb") as f:
            f.write(stream + trailer(reads, limit))


if __name__ == "__main__":
    main()
