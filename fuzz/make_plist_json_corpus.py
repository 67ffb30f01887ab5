#!/usr/bin/env python3
"""Writes the seed corpus of plist_json_reader_fuzz: JSON texts of the kind
that people type into tqh-parent (one message a line) and that tqh-plist
converts, in the mapping of docs/plist-json.md: every tag, the edges of
integers, reals and dates, escapes, deep nesting, and texts the reader must
refuse (null, bare reals, unknown tags, repeated keys, bad base64, bad
dates, trailing text, invalid UTF-8).

Usage: fuzz/make_plist_json_corpus.py [OUTPUT_DIR]
       (default: fuzz/corpus/plist_json_reader_fuzz)
The output is deterministic; rerunning it rewrites the same files.
"""

import os
import sys


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "corpus", "plist_json_reader_fuzz")
    os.makedirs(out, exist_ok=True)
    seeds = {
        # Messages as tqh-parent takes them.
        "ping": '{"Session": 1, "Command": "Ping", "Params": {}}',
        "capabilities": '{"Command":"Capabilities","Params":{"LibraryID":"lib"},"Session":3,'
                        '"Sig":{"$data":"AQID"}}',
        "typical": '{"Session": 42, "Command": "SyncRecords", "Params": {"Entity": "contacts", '
                   '"Count": 17, "Progress": {"$real": 0.75}, "Complete": false, '
                   '"Modified": {"$date": "2026-12-22T17:00:00.25Z"}, '
                   '"Digest": {"$data": "AAECAwQFBgc="}, "Fields": ["name", "phone"], '
                   '"Options": {"Batch": 100}}}',
        "pretty": '{\n  "Command": "Capabilities",\n  "Params": {\n    "LibraryID": "lib"\n  },\n'
                  '  "Session": 3\n}\n',
        # Every tag and its edges.
        "reals": '[{"$real": 1.5}, {"$real": -0.0}, {"$real": 3}, {"$real": 1e-10}, '
                 '{"$real": "nan"}, {"$real": "inf"}, {"$real": "-inf"}, '
                 '{"$real": 1.7976931348623157e308}, {"$real": 5e-324}]',
        "dates": '[{"$date": "2001-01-01T00:00:00Z"}, {"$date": "0001-01-01T00:00:00Z"}, '
                 '{"$date": "9999-12-31T23:59:59.999999999Z"}, {"$date": "2024-02-29T12:34:56.5Z"}, '
                 '{"$date": 819651600}, {"$date": -0.0}, {"$date": 1e-10}, {"$date": "nan"}, '
                 '{"$date": "-inf"}]',
        "data": '[{"$data": ""}, {"$data": "AA=="}, {"$data": "AAE="}, {"$data": "AAEC"}, '
                '{"$data": "+/+/"}]',
        "dict_escape": '[{"$dict": {"$data": "x"}}, {"$dict": {"$dict": {"a": 1}}}, '
                       '{"$dict": {"a": 1, "b": 2}}, {"$a": 1, "$b": 2}, {}]',
        "integers": '[0, -0, 1, -1, 9223372036854775807, -9223372036854775808, '
                    '9223372036854775808, 18446744073709551615]',
        "strings": '["", "caf\\u00e9", "\\ud83d\\ude00", "tab\\tnew\\nline", "nul\\u0000", '
                   '"quote\\" back\\\\ slash\\/", "\u65e5\u672c"]',
        "nested": "[" * 40 + '{"k": [true, false]}' + "]" * 40,
        "deep_512": "[" * 512 + "]" * 512,
        "keys_sorted": '{"b": 1, "a": 2, "B": 3, "\u00e9": 4, "": 5}',
        "scalar_top": '"just a string"',
        # Refused.
        "null": '{"Session": null}',
        "bare_real": '{"Session": 1.5}',
        "big_integer": '[18446744073709551616]',
        "small_integer": '[-9223372036854775809]',
        "unknown_tag": '{"$foo": 1}',
        "repeated_key": '{"Command": "A", "Command": "B"}',
        "bad_base64": '[{"$data": "AAE"}, {"$data": "A==="}, {"$data": "AAF="}]',
        "bad_date": '{"$date": "2023-02-29T00:00:00Z"}',
        "bad_date_zone": '{"$date": "2024-01-01T00:00:00+01:00"}',
        "bad_real": '{"$real": "NaN"}',
        "trailing_text": '{"Session": 1} {"Session": 2}',
        "not_json": '{Session: 1}',
        "too_deep": "[" * 513 + "]" * 513,
        "empty": "",
    }
    for name, text in seeds.items():
        with open(os.path.join(out, name + ".json"), "w", encoding="utf-8", newline="") as f:
            f.write(text)
    with open(os.path.join(out, "invalid_utf8.json"), "wb") as f:
        f.write(b'{"Command": "caf\xe9"}')


if __name__ == "__main__":
    main()
