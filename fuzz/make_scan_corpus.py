#!/usr/bin/env python3
"""Writes the seeds of plist_scan_fuzz that the reader's own seeds lack.

The scan must refuse exactly what the reader refuses, also for memory: an
input whose offset table points many entries at one large container makes
the reader lay that container out once per entry, and past its budget it
refuses the input. These seeds sit on both sides of that line (and one
shares the container through one entry, which is decoded once and read).
The message shapes with keys in UTF-16, and keys that are the same text in
both forms, cover the scan's comparison of keys.

Usage: fuzz/make_scan_corpus.py [OUTPUT_DIR]   (default: fuzz/corpus/plist_scan_fuzz)
The reader's seeds (fuzz/corpus/plist_reader_fuzz) and the message seeds
(fuzz/corpus/message_reader_fuzz) are copied there too. The output is
deterministic; rerunning it rewrites the same files. The files named
found-<sha1> beside them are small inputs that fuzzing found to reach code
the seeds do not; this script leaves them alone.
"""

import os
import shutil
import struct
import sys

MAGIC = b"bplist00"


def count_marker(kind, n):
    if n < 15:
        return bytes([kind << 4 | n])
    return bytes([kind << 4 | 0xF, 0x11]) + struct.pack(">H", n)


def ascii_object(text):
    return count_marker(0x5, len(text)) + text.encode("ascii")


def utf16_object(text):
    data = text.encode("utf-16-be")
    return count_marker(0x6, len(data) // 2) + data


def assemble(objects, top=0, ref_size=2, offsets=None):
    """A binary property list of `objects` (bytes each); `offsets` may point
    several entries at one object's bytes (a list of object positions)."""
    out = bytearray(MAGIC)
    starts = []
    for o in objects:
        starts.append(len(out))
        out += o
    table = len(out)
    entries = [starts[i] for i in (offsets if offsets is not None else range(len(objects)))]
    for off in entries:
        out += struct.pack(">I", off)
    out += bytes(6) + bytes([4, ref_size]) + struct.pack(">QQQ", len(entries), top, table)
    return bytes(out)


def refs(values, size=2):
    return b"".join(v.to_bytes(size, "big") for v in values)


def repeated_container(copies, keys, share):
    """Object 0: an array of `copies` references; entries 1..copies all point
    at one dictionary of `keys` entries (or, with `share`, every reference is
    to entry 1); then the keys and one integer value."""
    first_key = 1 + copies
    value = first_key + keys
    array = count_marker(0xA, copies) + refs([1] * copies if share else range(1, 1 + copies))
    dictionary = count_marker(0xD, keys) + refs(range(first_key, first_key + keys)) + refs([value] * keys)
    objects = [array, dictionary] + [ascii_object("k%03d" % i) for i in range(keys)] + [b"\x10\x07"]
    # Entry i of the offset table names object positions: 0, the dictionary
    # `copies` times, the keys, the value.
    offsets = [0] + [1] * copies + list(range(2, 2 + keys)) + [2 + keys]
    return assemble(objects, offsets=offsets)


def message(keys):
    """A top dictionary of (key object, value object) pairs."""
    n = len(keys)
    objects = [count_marker(0xD, n) + refs(range(1, 1 + n)) + refs(range(1 + n, 1 + 2 * n))]
    objects += [k for k, _ in keys] + [v for _, v in keys]
    return assemble(objects)


def seeds():
    session = b"\x10\x05"
    command = ascii_object("Ping")
    yield "budget_over.bplist", repeated_container(200, 200, False)
    yield "budget_under.bplist", repeated_container(40, 60, False)
    yield "budget_shared.bplist", repeated_container(200, 200, True)
    yield "message_utf16_keys.bplist", message([(utf16_object("Session"), session),
                                                (utf16_object("Command"), utf16_object("Pi\u00f1g"))])
    yield "message_same_key_two_forms.bplist", message([(ascii_object("Session"), session),
                                                        (utf16_object("Session"), session),
                                                        (ascii_object("Command"), command)])
    yield "message_sig_and_params.bplist", message([(ascii_object("Session"), b"\x13" + (2**32 - 1).to_bytes(8, "big")),
                                                    (ascii_object("Command"), command),
                                                    (ascii_object("Params"), b"\xd0"),
                                                    (ascii_object("Sig"), b"\x42ab")])


def main():
    root = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "corpus", "plist_scan_fuzz")
    os.makedirs(out, exist_ok=True)
    for source in ("plist_reader_fuzz", "message_reader_fuzz"):
        folder = os.path.join(root, "corpus", source)
        for name in sorted(os.listdir(folder)):
            if name.endswith(".bplist"):
                shutil.copyfile(os.path.join(folder, name), os.path.join(out, name))
    for name, data in seeds():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
