#!/usr/bin/env python3
"""The docs check itself: a block that fails in each way it can is reported,
a good one passes, and nothing it started or made outlives it.

    test_run_doc_blocks.py CHECK_SCRIPT BUILD_DIR
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECK = None
BUILD = None

# (name, document text, passes, what the output must say)
CASES = [
    ("a good block", "```sh\necho fine | grep -q fine\n```\n", True, "ok README.md:1"),
    ("a failing command", "```sh\ntrue\nfalse\necho not reached\n```\n", False, "a command failed (status 1)"),
    ("a failing command in a pipe", "```sh\nfalse | cat\n```\n", False, "a command failed"),
    ("a program not on PATH", "```sh\ntqh-devsim --help\n```\n", False, "command not found"),
    ("a process left running", "```sh\nsleep 300 &\n```\n", False, "left running: "),
    ("a block over its time", "```sh\nsleep 600\n```\n", False, "still running after 5 s"),
    ("an opt-out with a reason", "```sh\n# not run: needs a device\nfalse\n```\n", True, "not run README.md:1: needs a device"),
    ("an opt-out without one", "```sh\n# not run:\nfalse\n```\n", False, "without a reason"),
    ("a daemon ended by Ctrl-C", "```sh\n# keeps running; Ctrl-C ends it\nsleep 300\n```\n", True, "ok README.md:1"),
    ("a daemon that fails", "```sh\n# keeps running; Ctrl-C ends it\nexit 3\n```\n", False, "status 3"),
    ("two terminals",
     "```sh\n# keeps running beside the next block (a second terminal); Ctrl-D ends it\n"
     "sleep 300 &\nread -r line && [ \"$line\" = typed ]\n"
     "typed\n```\n\n```sh\necho second\n```\n", True, "beside README.md:"),
    ("a first terminal that ends badly",
     "```sh\n# keeps running beside the next block (a second terminal); Ctrl-D ends it\ncat >/dev/null; false\n```\n"
     "```sh\necho second\n```\n", False, "a command failed (status 1)"),
    ("a first terminal without a second",
     "```sh\n# keeps running beside the next block (a second terminal); Ctrl-D ends it\ncat\n```\n", False,
     "no next block"),
    ("no blocks at all", "# nothing to run\n", False, "no shell blocks found"),
    ("other languages are not run", "```\nfalse\n```\n```python\nraise SystemExit(1)\n```\n```sh\ntrue\n```\n", True,
     "1 blocks run"),
]


def leftovers(root):
    """The processes below `root` still running, by /proc."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                if root.encode() in f.read():
                    out.append(int(name))
        except OSError:
            pass
    return out


class CheckTest(unittest.TestCase):
    def test_each_case(self):
        for name, text, passes, expected in CASES:
            with self.subTest(name):
                source = tempfile.mkdtemp(prefix="tqh-docs-test.")
                scratch_parent = tempfile.mkdtemp(prefix="tqh-docs-tmp.")
                try:
                    with open(os.path.join(source, "README.md"), "w") as f:
                        f.write(text)
                    env = dict(os.environ, TMPDIR=scratch_parent)
                    run = subprocess.run([sys.executable, CHECK, "--source", source, "--build", BUILD, "--block-seconds", "5"],
                                         capture_output=True, text=True, env=env, timeout=300)
                    self.assertEqual(run.returncode == 0, passes, run.stdout + run.stderr)
                    self.assertIn(expected, run.stdout)
                    # The scratch folder is gone, and with it everything the blocks made.
                    self.assertEqual(os.listdir(scratch_parent), [], run.stdout)
                    # Every block's process was ended: their environment named the scratch folder.
                    self.assertEqual(leftovers(scratch_parent), [], run.stdout)
                finally:
                    shutil.rmtree(source, ignore_errors=True)
                    shutil.rmtree(scratch_parent, ignore_errors=True)


if __name__ == "__main__":
    CHECK, BUILD = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
