#!/usr/bin/env python3
"""Writes the seed corpus of message_reader_fuzz: frame bodies a device
might send on the sync service connection, each one binary property list
(no length in front): well-formed messages, messages whose fields have the
wrong types or out-of-range sessions, top values that are no dictionary,
and bytes that are no property list at all.

Usage: fuzz/make_message_corpus.py [OUTPUT_DIR]
       (default: fuzz/corpus/message_reader_fuzz)
The output is deterministic; rerunning it rewrites the same files.
"""

import datetime
import os
import plistlib
import sys


def bplist(value):
    return plistlib.dumps(value, fmt=plistlib.FMT_BINARY, sort_keys=True)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "corpus", "message_reader_fuzz")
    os.makedirs(out, exist_ok=True)
    when = datetime.datetime(2026, 12, 22, 17, 0, 0)
    typical = {
        "Session": 42,
        "Command": "SyncRecords",
        "Params": {"Entity": "contacts", "Count": 17, "Progress": 0.75, "Complete": False,
                   "Modified": when, "Digest": bytes(range(32)), "Fields": ["name", "phone"],
                   "Options": {"Batch": 100}},
        "Sig": b"\xde\xad\xbe\xef",
    }
    seeds = {
        "ping": {"Session": 1, "Command": "Ping", "Params": {}},
        "pong": {"Session": 1, "Command": "Pong"},
        "idle_exit": {"Session": 7, "Command": "IdleExit", "Params": {}},
        "capabilities": {"Session": 0, "Command": "Capabilities", "Params": {"LibraryID": "lib-1"}},
        "typical": typical,
        "no_fields": {},
        "session_only": {"Session": 3},
        "sig_without_params": {"Session": 2, "Command": "Signed", "Sig": b"\x01\x02"},
        "params_without_command": {"Session": 5, "Params": {"Key": "value"}},
        "wrong_types": {"Session": "5", "Command": 7, "Params": [1, 2], "Sig": "text"},
        "wrong_types_2": {"Session": 1.5, "Command": {"Name": "x"}, "Params": "p", "Sig": True},
        "session_negative": {"Session": -1, "Command": "Minus"},
        "session_above_32_bits": {"Session": 2**32 + 5, "Command": "Wrap"},
        "session_largest": {"Session": 2**64 - 1, "Command": "Max"},
        "session_smallest": {"Session": -(2**63), "Command": "Min"},
        "session_boolean": {"Session": True, "Command": "Bool"},
        "session_real_negative": {"Session": -1.5, "Command": "RealMinus"},
        "session_real_above_32_bits": {"Session": 2.0**32 + 5.5, "Command": "RealWrap"},
        "session_real_huge": {"Session": -(2.0**70) - 2.0**20, "Command": "RealHuge"},
        "session_real_nan": {"Session": float("nan"), "Command": "RealNaN"},
        "session_real_infinite": {"Session": float("-inf"), "Command": "RealInfinite"},
        "extra_keys": {"Session": 9, "Command": "Extra", "Other": [1, "two"], "session": 4},
        "unicode_command": {"Session": 4, "Command": "Gr\u00fc\u00dfe \u65e5\u672c \U0001F600",
                            "Params": {"\u00e9": "\u00e8"}},
        "nested_messages": {"Session": 8, "Command": "Batch",
                            "Params": {"First": {"Session": 1, "Command": "Inner"},
                                       "List": [{"Command": "Deep", "Sig": b"\x00"}]}},
        "large_params": {"Session": 10, "Command": "Blob",
                         "Params": {"Data": bytes(range(256)) * 8, "Text": "t" * 2000}},
        "array_of_messages": [{"Session": 1, "Command": "A"}, {"Session": 2, "Command": "B",
                                                             "Params": {"K": 1}}, "not a message"],
        "top_string": "Ping",
        "top_integer": 12345,
        "top_data": b"\x00\x01\x02",
    }
    for name, value in seeds.items():
        with open(os.path.join(out, name + ".bplist"), "wb") as f:
            f.write(bplist(value))
    raw = {
        "empty": b"",
        "not_a_plist": b"hello, device",
        "magic_only": b"bplist00",
        "truncated": bplist(typical)[:-9],
        "long_garbage": bytes((i * 37) & 0xFF for i in range(300)),
    }
    for name, data in raw.items():
        with open(os.path.join(out, name + ".bin"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
