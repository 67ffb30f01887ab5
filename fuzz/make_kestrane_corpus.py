#!/usr/bin/env python3
"""Writes the seed corpus of kestrane_wire_fuzz: broker streams.

Each seed is a byte stream as a broker or a notification service sends it,
frames of a 4-byte little-endian length and a binary property list: replies,
the events after "Listen", relayed notifications, and streams broken in the
ways a reader must survive (lying lengths, cut frames, wrong types).

Usage: fuzz/make_kestrane_corpus.py [OUTPUT_DIR]
       (default: fuzz/corpus/kestrane_wire_fuzz)
The output is deterministic; rerunning it rewrites the same files.
"""

import os
import plistlib
import struct
import sys


def body(value):
    return plistlib.dumps(value, fmt=plistlib.FMT_BINARY, sort_keys=True)


def frame(data):
    return struct.pack("<I", len(data)) + data


def stream(*values):
    return b"".join(frame(v if isinstance(v, bytes) else body(v)) for v in values)


SEEDS = {
    "reply_success": stream({"Result": 0}),
    "reply_session": stream({"Result": 0, "SessionID": "session-1"}),
    "reply_error_text": stream({"Result": 4711, "ErrorText": "busy"}),
    "reply_negative": stream({"Result": -2147483648}),
    "reply_too_big": stream({"Result": 1 << 40}),
    "reply_wrong_types": stream({"Result": "0", "ErrorText": 5, "SessionID": [1]}),
    "listen_then_events": stream(
        {"Result": 0},
        {"Event": "Attached", "DeviceID": 1, "Identifier": "dev-1", "Interface": 1},
        {"Event": "Attached", "DeviceID": 2, "Identifier": "dev-1", "Interface": 2},
        {"Event": "Detached", "DeviceID": 1},
    ),
    "event_missing_keys": stream(
        {"Event": "Attached", "DeviceID": 3},
        {"Event": "Detached"},
        {"DeviceID": 4},
    ),
    "event_out_of_range": stream(
        {"Event": "Attached", "DeviceID": -1, "Identifier": "neg", "Interface": 1},
        {"Event": "Attached", "DeviceID": 5, "Identifier": "big", "Interface": 1 << 33},
        {"Event": "Attached", "DeviceID": 2**64 - 1, "Identifier": "max", "Interface": 2},
    ),
    "event_unknown": stream({"Event": "Exploded", "DeviceID": 9}),
    "relay_and_observe": stream(
        {"Command": "RelayNotification", "Name": "org.tenquil.tqc.idlewake"},
        {"Command": "ObserveNotification", "Name": "org.tenquil.tqc.idlewake"},
        {"Command": "RelayNotification", "Name": 7},
        {"Command": "Other", "Name": "x"},
    ),
    "unicode_names": stream(
        {"Event": "Attached", "DeviceID": 6, "Identifier": "g\u00e9r\u00e4t-\u2603", "Interface": 1},
        {"Command": "RelayNotification", "Name": "\U0001f600"},
    ),
    "not_a_dictionary": stream(["Result", 0], b"junk", b""),
    "lying_length": struct.pack("<I", 0x7FFFFFFF) + body({"Result": 0}),
    "cut_frame": stream({"Result": 0})[:-3],
    "empty_frames": b"\0\0\0\0" * 4,
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "corpus", "kestrane_wire_fuzz")
    os.makedirs(out, exist_ok=True)
    for name, data in sorted(SEEDS.items()):
        with open(os.path.join(out, name + ".bin"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
