#!/usr/bin/env python3
"""Writes the seed corpus of plist_reader_fuzz.

Seeds cover every object type, every integer, reference and offset size,
UTF-16 strings, shared objects, a 60-deep shared DAG (2^60 paths when
followed) and a few malformed files. Well-formed files that a common writer
would produce come from plistlib; the rest are laid out byte by byte below,
so that sizes no writer picks (8-byte references, 3-byte offsets) and
broken structures appear too.

Usage: fuzz/make_corpus.py [OUTPUT_DIR]   (default: fuzz/corpus/plist_reader_fuzz)
The output is deterministic; rerunning it rewrites the same files.
"""

import datetime
import os
import plistlib
import struct
import sys

MAGIC = b"bplist00"


# --- objects laid out by hand ---------------------------------------------

def length_header(kind, n):
    """Marker byte of an object of kind `kind` (high nibble) and count n."""
    if n < 15:
        return bytes([kind << 4 | n])
    return bytes([kind << 4 | 0xF]) + int_object(n)


def int_object(value, size=None):
    """An integer object; `size` (1, 2, 4, 8 or 16 bytes) or the smallest."""
    if size is None:
        if 0 <= value < 1 << 8:
            size = 1
        elif 0 <= value < 1 << 16:
            size = 2
        elif 0 <= value < 1 << 32:
            size = 4
        elif -(1 << 63) <= value < 1 << 63:
            size = 8
        else:
            size = 16
    power = {1: 0, 2: 1, 4: 2, 8: 3, 16: 4}[size]
    return bytes([0x10 | power]) + (value % (1 << (8 * size))).to_bytes(size, "big")


class Doc:
    """A binary property list built object by object.

    Objects are byte strings in which a reference to object i is written as
    the placeholder Ref(i); write() fixes the reference size then.
    """

    def __init__(self):
        self.objects = []

    def add(self, *parts):
        self.objects.append(list(parts))
        return len(self.objects) - 1

    def array(self, refs):
        return self.add(length_header(0xA, len(refs)), *[Ref(r) for r in refs])

    def dict(self, pairs):
        keys = [Ref(k) for k, _ in pairs]
        values = [Ref(v) for _, v in pairs]
        return self.add(length_header(0xD, len(pairs)), *keys, *values)

    def ascii(self, text):
        raw = text.encode("ascii")
        return self.add(length_header(0x5, len(raw)) + raw)

    def utf16(self, text):
        raw = text.encode("utf-16-be")
        return self.add(length_header(0x6, len(raw) // 2) + raw)

    def write(self, top=0, ref_size=None, offset_size=None):
        """The file; sizes left as None are the smallest that fit."""
        if ref_size is None:
            ref_size = smallest_size(len(self.objects))
        body = bytearray(MAGIC)
        offsets = []
        for parts in self.objects:
            offsets.append(len(body))
            for p in parts:
                body += p.to_bytes(ref_size) if isinstance(p, Ref) else p
        table_offset = len(body)
        if offset_size is None:
            offset_size = smallest_size(table_offset)
        for off in offsets:
            body += off.to_bytes(offset_size, "big")
        body += bytes(6) + bytes([offset_size, ref_size])
        body += struct.pack(">QQQ", len(self.objects), top, table_offset)
        return bytes(body)


def smallest_size(n):
    """Bytes of the smallest unsigned field (1, 2, 4 or 8) that holds n."""
    return next(size for size in (1, 2, 4, 8) if n < 1 << (8 * size))


class Ref:
    def __init__(self, index):
        self.index = index

    def to_bytes(self, size):
        return self.index.to_bytes(size, "big")


def real(value, size=8):
    if size == 4:
        return bytes([0x22]) + struct.pack(">f", value)
    return bytes([0x23]) + struct.pack(">d", value)


# --- the seeds -------------------------------------------------------------

DATE = datetime.datetime(2024, 2, 29, 12, 34, 56)


def typical_message():
    return {
        "Command": "SyncRecords",
        "Session": 42,
        "Params": {
            "Library": "5F2A9C1E-7D44-4B1A-9E0C-3A6B8D2F1C77",
            "Entity": "contacts",
            "Anchor": "a9f3",
            "Count": 17,
            "Total": 123456789,
            "Offset": -3,
            "Progress": 0.75,
            "Complete": False,
            "Modified": DATE,
            "Digest": bytes(range(64)),
            "Fields": ["name", "phone", "email"],
            "Options": {"Batch": 100, "Reset": True},
        },
    }


def all_types():
    d = Doc()
    d.add(b"")  # the top dictionary, filled in below once its children exist
    entries = []

    def entry(key, *parts):
        entries.append((d.ascii(key), d.add(*parts)))

    entry("false", b"\x08")
    entry("true", b"\x09")
    entry("int1", int_object(200, 1))
    entry("int2", int_object(0xBEEF, 2))
    entry("int4", int_object(0xDEADBEEF, 4))
    entry("int8", int_object(0x0123456789ABCDEF, 8))
    entry("int8neg", int_object(-2, 8))
    entry("int8min", int_object(-(1 << 63), 8))
    entry("int16max", int_object((1 << 64) - 1, 16))
    entry("int16neg", int_object(-1, 16))
    entry("real4", real(1.5, 4))
    entry("real8", real(-1234.5678))
    entry("realnegzero", real(-0.0))
    entry("realnan", real(float("nan")))
    entry("realinf", real(float("inf")))
    entry("date", bytes([0x33]) + struct.pack(">d", 730989296.25))
    entry("data0", length_header(0x4, 0))
    entry("data14", length_header(0x4, 14) + bytes(range(14)))
    entry("data15", length_header(0x4, 15) + bytes(range(15)))
    entry("ascii0", length_header(0x5, 0))
    entry("ascii15", length_header(0x5, 15) + b"fifteen chars!!")
    entries.append((d.ascii("utf16"), d.utf16("gr\u00fc\u00dfe \u65e5\u672c \U0001F600")))
    entries.append((d.ascii("array0"), d.array([])))
    entries.append((d.ascii("dict0"), d.dict([])))
    entries.sort(key=lambda kv: bytes(d.objects[kv[0]][0][1:]))
    top = d.dict(entries)
    d.objects[0] = d.objects.pop(top)  # the top object first, at index 0
    return d.write()


def small_doc():
    """{"Command": "Ping", "Session": 1, "Params": {"List": [1, "x"]}}"""
    d = Doc()
    top = d.add(b"")
    cmd, ping, ses, one, par, lst, x = (d.ascii("Command"), d.ascii("Ping"), d.ascii("Session"),
                                        d.add(int_object(1)), d.ascii("Params"), d.ascii("List"),
                                        d.ascii("x"))
    arr = d.array([one, x])
    params = d.dict([(lst, arr)])
    d.objects[top] = d.objects.pop(d.dict([(cmd, ping), (par, params), (ses, one)]))
    return d


def dag60():
    node = 0
    for _ in range(60):
        node = [node, node]
    return plistlib.dumps(node, fmt=plistlib.FMT_BINARY, sort_keys=False)


def shared_objects():
    record = {"Name": "shared", "Tags": ["a", "b", "a"]}
    tags = ["x", "y"]
    return plistlib.dumps({"First": record, "Second": record, "List": [record, tags, tags],
                           "Again": ["shared", "shared", "Name"]}, fmt=plistlib.FMT_BINARY)


def batch(n):
    records = [{"ID": i, "Name": "record %d" % i, "Score": i / 7.0, "Active": i % 2 == 0,
                "Kind": ["alpha", "beta", "gamma"][i % 3]} for i in range(n)]
    return plistlib.dumps(records, fmt=plistlib.FMT_BINARY)


def cycle():
    d = Doc()
    a = d.add(b"")
    b = d.array([a])
    d.objects[a] = [length_header(0xA, 2), Ref(b), Ref(b)]  # a = [b, b], b = [a]
    return d.write()


def too_deep(levels):
    d = Doc()
    for i in range(levels):
        d.array([i + 1])
    d.add(b"\x09")
    return d.write()


def huge_count():
    d = Doc()
    d.add(bytes([0xAF]) + int_object(1 << 40, 8), Ref(1))
    d.add(b"\x08")
    return d.write()


def non_string_key():
    d = Doc()
    d.add(length_header(0xD, 1), Ref(1), Ref(2))
    d.add(int_object(7))
    d.add(b"\x09")
    return d.write()


def duplicate_keys():
    d = Doc()
    top = d.add(b"")
    k, v1, v2 = d.ascii("Key"), d.ascii("first"), d.ascii("second")
    d.objects[top] = d.objects.pop(d.dict([(k, v1), (k, v2)]))
    return d.write()


def lone_surrogate():
    d = Doc()
    d.add(length_header(0x6, 3) + b"\x00a\xd8\x3d\x00b")
    return d.write()


def ascii_high_bytes():
    d = Doc()
    d.add(length_header(0x5, 4) + b"caf\xe9")
    return d.write()


def foreign_types():
    """A UID, a set and a null object: valid in the format, absent in our values."""
    d = Doc()
    d.array([1, 2, 3])
    d.add(b"\x80\x05")
    d.add(length_header(0xC, 1), Ref(3))
    d.add(b"\x00")
    return d.write()


def offset_past_end():
    raw = bytearray(small_doc().write())
    table = struct.unpack(">Q", raw[-8:])[0]
    raw[table + 1] = 0xFF  # second object's offset points into the trailer or beyond
    return bytes(raw)


def seeds():
    typical = plistlib.dumps(typical_message(), fmt=plistlib.FMT_BINARY)
    yield "message_tiny", plistlib.dumps({"Command": "Ping", "Session": 1}, fmt=plistlib.FMT_BINARY)
    yield "message_typical", typical
    yield "all_types", all_types()
    yield "utf16_strings", plistlib.dumps(
        {"caf\u00e9": "\u00e9t\u00e9", "Kanji": "\u65e5\u672c\u8a9e", "Emoji": "ok \U0001F44D\U0001F3FD",
         "Mixed": ["plain", "\u0161\u010d\u0159", "\uffff\u0080"]}, fmt=plistlib.FMT_BINARY)
    yield "refs2_batch300", batch(300)
    yield "refs4_offsets4", small_doc().write(ref_size=4, offset_size=4)
    yield "refs8_offsets8", small_doc().write(ref_size=8, offset_size=8)
    yield "refs2_offsets3", small_doc().write(ref_size=2, offset_size=3)
    yield "offsets2_data1000", plistlib.dumps({"Blob": bytes(i * 7 % 256 for i in range(1000))},
                                              fmt=plistlib.FMT_BINARY)
    yield "shared_objects", shared_objects()
    yield "shared_dag60", dag60()
    yield "duplicate_keys", duplicate_keys()
    yield "foreign_types", foreign_types()
    yield "bad_cycle", cycle()
    yield "bad_depth600", too_deep(600)
    yield "bad_truncated", typical[: len(typical) // 2]
    yield "bad_offset", offset_past_end()
    yield "bad_count", huge_count()
    yield "bad_key_type", non_string_key()
    yield "bad_lone_surrogate", lone_surrogate()
    yield "bad_ascii_high_byte", ascii_high_bytes()
    yield "bad_magic", b"bplist01" + typical[8:]
    yield "empty", b""


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "corpus", "plist_reader_fuzz")
    os.makedirs(out, exist_ok=True)
    for name, data in seeds():
        with open(os.path.join(out, name + ".bplist"), "wb") as f:
            f.write(data)
    print("wrote %d seeds to %s" % (len(list(seeds())), out))


if __name__ == "__main__":
    main()
