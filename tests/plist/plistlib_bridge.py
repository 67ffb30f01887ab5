#!/usr/bin/env python3
"""Python's plistlib on the other side of the binary property-list interop test.

Usage: plistlib_bridge.py DIR

DIR/cases.txt holds one case a line: a name, a tab, and a Python expression
for the case's value. For each case this script
  - writes the expression's value with plistlib in the binary form to
    DIR/<name>.py.bplist, for our reader to read;
  - reads DIR/<name>.ours.bplist, written by our writer, with plistlib;
  - prints "<name>\t<canonical form of the expression>\t<canonical form of
    what it read>", or "ERROR <text>" in place of the latter.

The canonical form is the one of tests/plist/PlistTestSupport.h: it tells
every type and every bit of a real apart and shows which containers are
shared (#k for the k-th container, in order of first appearance).
"""
import datetime
import plistlib
import struct
import sys

EPOCH = datetime.datetime(2001, 1, 1)


def D(seconds):
    """A date, as seconds since 2001-01-01 00:00:00 UTC."""
    return EPOCH + datetime.timedelta(seconds=seconds)


def chain(levels):
    """Each level an array of two references to the level below it."""
    v = 7
    for _ in range(levels):
        v = [v, v]
    return v


def nest(levels):
    v = 0
    for _ in range(levels):
        v = [v]
    return v


def bits(d):
    return struct.pack('>d', d).hex()


def canon(v, seen):
    if isinstance(v, bool):
        return 'true' if v else 'false'
    if isinstance(v, int):
        return 'i%d' % v
    if isinstance(v, float):
        return 'r' + bits(v)
    if isinstance(v, datetime.datetime):
        return 't' + bits((v - EPOCH).total_seconds())
    if isinstance(v, bytes):
        return 'x' + v.hex()
    if isinstance(v, str):
        return 's' + v.encode('utf-8').hex()
    if isinstance(v, (list, dict)):
        if id(v) in seen:
            return '#%d' % seen[id(v)]
        seen[id(v)] = len(seen)
        if isinstance(v, list):
            return '[' + ','.join(canon(x, seen) for x in v) + ']'
        items = sorted(v.items(), key=lambda kv: kv[0].encode('utf-8'))
        return '{' + ','.join(k.encode('utf-8').hex() + ':' + canon(x, seen)
                              for k, x in items) + '}'
    raise TypeError('not a property-list value: %r' % type(v))


def main():
    sys.setrecursionlimit(20000)
    folder = sys.argv[1]
    env = {'D': D, 'chain': chain, 'nest': nest}
    with open(folder + '/cases.txt', encoding='utf-8') as f:
        lines = [line.rstrip('\n') for line in f if line.strip()]
    for line in lines:
        name, expr = line.split('\t', 1)
        value = eval(expr, env)
        with open('%s/%s.py.bplist' % (folder, name), 'wb') as out:
            plistlib.dump(value, out, fmt=plistlib.FMT_BINARY)
        try:
            with open('%s/%s.ours.bplist' % (folder, name), 'rb') as f:
                ours = canon(plistlib.load(f), {})
        except Exception as e:  # the test prints what went wrong
            ours = 'ERROR %s: %s' % (type(e).__name__, e)
        print('%s\t%s\t%s' % (name, canon(value, {}), ours))


if __name__ == '__main__':
    main()
