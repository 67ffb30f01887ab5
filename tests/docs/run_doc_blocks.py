#!/usr/bin/env python3
"""Runs the shell blocks of the project's documents as a person would paste them.

    run_doc_blocks.py --source SOURCE_DIR --build BUILD_DIR [--list] [--verbose]
                      [--block-seconds N] [FILE...]

Every ```sh fenced block of README.md, docs/*.md and every folder's
README.md (or of the FILEs given, relative to SOURCE_DIR) is fed, as it
stands, to the standard input of `bash -e -o pipefail`, as pasting it into a
terminal would feed it to the shell: a command that reads its standard
input (tqh-parent, say) reads the lines of the block that follow it. Each
block runs from the root of a scratch copy of the repository: a fresh
temporary folder holding a link to each entry of SOURCE_DIR and a folder
`build/plain` holding a link to each entry of BUILD_DIR, so that a block
finds the programs where the README's build puts them and what it writes
stays in the scratch folder. HOME and TMPDIR point into that folder, the
variables of tqh and its tools are cleared, and PATH keeps nothing of the
source or build trees: a block must say where its programs are.

A block fails when a command in it fails, when it runs longer than its
time limit (60 s, or --block-seconds), or when it leaves a process running: what it starts in
the background it must end itself. The first line of a block may say how
it is run instead; the comment reads naturally for a person as well:

    # not run: REASON
        skipped, with its reason printed (a full build, a run of minutes,
        packages installed);
    # keeps running; Ctrl-C ends it
        run for a few seconds; it passes when it has not failed by then,
        and is then ended with whatever it started;
    # keeps running beside the next block (a second terminal); Ctrl-D ends it
        started with its standard input held open; once it has read all of
        its lines, the next block of the same file runs; then its input is
        closed (Ctrl-D), it must end successfully, and whatever it started
        is ended.

The check makes itself the reaper of orphaned descendants, so that it sees
every process a block started, also those left behind by a shell that has
ended; each is ended by its process id. Its scratch folder is removed and
every such process ended however the check ends (a failure, an exception,
SIGTERM or SIGINT from the test driver).
"""

import argparse
import ctypes
import fcntl
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time

NOT_RUN = "# not run:"
UNTIL_CTRL_C = "# keeps running; Ctrl-C ends it"
BESIDE_NEXT = "# keeps running beside the next block (a second terminal); Ctrl-D ends it"

BLOCK_SECONDS = 60.0
UNTIL_CTRL_C_SECONDS = 3.0
# How long a process may take to end on its own after its block's shell has.
SETTLE_SECONDS = 3.0
PR_SET_CHILD_SUBREAPER = 36


class Block:
    def __init__(self, path, line, text):
        self.path = path  # relative to the source folder
        self.line = line  # of the opening fence
        self.text = text
        first = text.split("\n", 1)[0].strip()
        self.first = first

    @property
    def where(self):
        return f"{self.path}:{self.line}"

    def mode(self):
        if self.first.startswith(NOT_RUN):
            return "not run"
        if self.first == UNTIL_CTRL_C:
            return "until Ctrl-C"
        if self.first == BESIDE_NEXT:
            return "beside next"
        return "run"

    def reason(self):
        return self.first[len(NOT_RUN):].strip()


def document_paths(source):
    """README.md, docs/*.md and every folder's README.md, sorted."""
    found = set()
    if os.path.isfile(os.path.join(source, "README.md")):
        found.add("README.md")
    docs = os.path.join(source, "docs")
    if os.path.isdir(docs):
        for name in os.listdir(docs):
            if name.endswith(".md"):
                found.add(os.path.join("docs", name))
    for folder, dirs, files in os.walk(source):
        rel = os.path.relpath(folder, source)
        # Build trees, hidden folders and what the fuzzers write are no documents.
        dirs[:] = [
            d for d in dirs
            if not d.startswith(".")
            and not (rel == "." and d == "build")
            and not os.path.exists(os.path.join(folder, d, "CMakeCache.txt"))
            and not (rel == "fuzz" and d in ("work", "findings"))
        ]
        if "README.md" in files:
            found.add(os.path.normpath(os.path.join(rel, "README.md")))
    return sorted(found)


def shell_blocks(source, path):
    """The ```sh blocks of one document, in order."""
    blocks = []
    with open(os.path.join(source, path), encoding="utf-8") as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        fence = lines[i].strip()
        if fence.startswith("```"):
            info = fence[3:].strip().split()
            start = i
            body = []
            i += 1
            while i < len(lines) and lines[i].strip() != "```":
                body.append(lines[i])
                i += 1
            if info and info[0] == "sh":
                blocks.append(Block(path, start + 1, "\n".join(body) + "\n"))
        i += 1
    return blocks


# ---- Processes ----

def become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def process_table():
    """{pid: (ppid, state, command)} of every process that can be read."""
    table = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
            with open(f"/proc/{name}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue
        # The command name in parentheses may hold blanks and parentheses.
        rest = stat[stat.rfind(")") + 2:].split()
        table[int(name)] = (int(rest[1]), rest[0], command)
    return table


def descendants(root):
    """The live descendants of `root`, as {pid: command}."""
    table = process_table()
    children = {}
    for pid, (ppid, _, _) in table.items():
        children.setdefault(ppid, []).append(pid)
    out = {}
    stack = list(children.get(root, []))
    while stack:
        pid = stack.pop()
        ppid, state, command = table[pid]
        if state != "Z":
            out[pid] = command
        stack.extend(children.get(pid, []))
    return out


def reap_orphans(keep):
    """Collects the exit of every child of ours that is not in `keep`."""
    table = process_table()
    me = os.getpid()
    for pid, (ppid, _, _) in table.items():
        if ppid == me and pid not in keep:
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass


def end_processes(pids):
    """SIGTERM to each, then SIGKILL to what is still there after 2 s."""
    for sig, grace in ((signal.SIGTERM, 2.0), (signal.SIGKILL, 2.0)):
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + grace
        while time.monotonic() < deadline:
            reap_orphans(set())
            live = descendants(os.getpid())
            if not any(pid in live for pid in pids):
                return
            time.sleep(0.05)


def left_running(keep):
    """What is still running below us, apart from `keep`, after a settling time."""
    deadline = time.monotonic() + SETTLE_SECONDS
    while True:
        reap_orphans(keep)
        live = {pid: cmd for pid, cmd in descendants(os.getpid()).items() if pid not in keep}
        if not live or time.monotonic() >= deadline:
            return live
        time.sleep(0.05)


# ---- Running ----

class Scratch:
    """The scratch copy of the repository, and the environment of its blocks."""

    def __init__(self, source, build):
        self.root = tempfile.mkdtemp(prefix="tqh-docs.")
        for name in os.listdir(source):
            if name == "build" or name.startswith("."):
                continue
            os.symlink(os.path.join(source, name), os.path.join(self.root, name))
        plain = os.path.join(self.root, "build", "plain")
        os.makedirs(plain)
        for name in os.listdir(build):
            os.symlink(os.path.join(build, name), os.path.join(plain, name))
        for folder in ("home", "tmp"):
            os.mkdir(os.path.join(self.root, folder), 0o700)
        self.env = self._environment(source, build)

    def _environment(self, source, build):
        env = dict(os.environ)
        for name in list(env):
            if name.startswith(("TQ_", "KESTRANE_", "XDG_", "BASH_ENV", "ENV")) or name in ("TQH_BINARY", "CDPATH"):
                del env[name]
        trees = [os.path.realpath(source), os.path.realpath(build)]

        def outside(entry):
            real = os.path.realpath(entry) if entry else ""
            return real and not any(real == t or real.startswith(t + "/") for t in trees)

        env["PATH"] = ":".join(e for e in env.get("PATH", "/usr/bin:/bin").split(":") if outside(e))
        env["HOME"] = os.path.join(self.root, "home")
        env["TMPDIR"] = os.path.join(self.root, "tmp")
        # An internal-install marker on this machine must not turn tqh's log on.
        env["TQ_INTERNAL_MARKER"] = os.path.join(self.root, "no-internal-marker")
        return env

    def remove(self):
        def writable(func, path, _):
            os.chmod(os.path.dirname(path), 0o700)
            func(path)
        shutil.rmtree(self.root, onerror=writable)


class Shell:
    """One block's shell, reading the block on its standard input."""

    def __init__(self, block, scratch, hold_input=False):
        self.block = block
        self.output_path = os.path.join(scratch.root, f"block-{block.line}.out")
        self._output = open(self.output_path, "wb")
        self.process = subprocess.Popen(
            ["bash", "--noprofile", "--norc", "-e", "-o", "pipefail"],
            stdin=subprocess.PIPE, stdout=self._output, stderr=subprocess.STDOUT,
            cwd=scratch.root, env=scratch.env, start_new_session=True)
        self.process.stdin.write(block.text.encode())
        self.process.stdin.flush()
        if not hold_input:
            self.process.stdin.close()

    def input_consumed(self, seconds):
        """Waits until the shell and its commands have read every line."""
        deadline = time.monotonic() + seconds
        count = ctypes.c_int(0)
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return True
            fcntl.ioctl(self.process.stdin.fileno(), termios.FIONREAD, count)
            if count.value == 0:
                return True
            time.sleep(0.05)
        return False

    def close_input(self):
        if not self.process.stdin.closed:
            self.process.stdin.close()

    def wait(self, seconds):
        """The exit status, or None when it did not end in time."""
        try:
            return self.process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            return None

    def output(self, lines=60):
        if not self._output.closed:
            self._output.flush()
        with open(self.output_path, "rb") as f:
            text = f.read().decode(errors="replace").rstrip("\n").split("\n")
        return "\n".join(text[-lines:])

    def close(self):
        self.close_input()
        self._output.close()


def report(block, why, shells):
    print(f"FAIL {block.where}: {why}")
    print("  the block:")
    for line in block.text.rstrip("\n").split("\n"):
        print("  | " + line)
    show(shells)


def show(shells):
    for shell in shells:
        print(f"  output of {shell.block.where}:")
        for line in shell.output().split("\n"):
            print("  > " + line)


def ended_badly(shell, seconds, what="", running_is_fine=False):
    """Waits up to `seconds` for the shell; why that counts as a failure, or None."""
    status = shell.wait(seconds)
    if status is None:
        return None if running_is_fine else f"{what}still running after {seconds:.0f} s"
    if status != 0:
        return f"a command {what}failed (status {status})"
    return None


def run_block(block, following, scratch, verbose=False):
    """Runs one block (and, beside it, the next); the failure, or None."""
    mode = block.mode()
    shells = []
    try:
        if mode == "run":
            shells.append(Shell(block, scratch))
            why = ended_badly(shells[0], BLOCK_SECONDS)
            stray = {} if why else left_running(set())
            if stray:
                why = "left running: " + "; ".join(f"{p} {c}" for p, c in sorted(stray.items()))
            return why, shells
        if mode == "until Ctrl-C":
            shells.append(Shell(block, scratch))
            return ended_badly(shells[0], UNTIL_CTRL_C_SECONDS, running_is_fine=True), shells
        # Beside the next block: this one keeps its input open meanwhile.
        if following is None:
            return "no next block in this file to run beside", shells
        first = Shell(block, scratch, hold_input=True)
        shells.append(first)
        if not first.input_consumed(BLOCK_SECONDS):
            return f"had not read its lines after {BLOCK_SECONDS:.0f} s", shells
        if first.process.poll() is not None:
            return f"ended before the next block ran (status {first.process.returncode})", shells
        shells.append(Shell(following, scratch))
        why = ended_badly(shells[1], BLOCK_SECONDS, "of the next block ")
        if why:
            return why, shells
        first.close_input()  # Ctrl-D
        return ended_badly(first, BLOCK_SECONDS), shells
    finally:
        # Whatever the block left running is ended, by process id.
        for shell in shells:
            shell.close_input()
        end_processes(list(descendants(os.getpid())))
        for shell in shells:
            shell.wait(1.0)
            shell.close()
        if verbose:
            show(shells)


def main():
    global BLOCK_SECONDS
    parser = argparse.ArgumentParser(description="Runs the shell blocks of the documents.")
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--list", action="store_true", help="list the blocks and how each is run")
    parser.add_argument("--block-seconds", type=float, default=BLOCK_SECONDS, help="each block's time limit")
    parser.add_argument("--verbose", action="store_true", help="print the output of the blocks that pass too")
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    BLOCK_SECONDS = args.block_seconds
    source = os.path.realpath(args.source)
    build = os.path.realpath(args.build)

    paths = args.files or document_paths(source)
    blocks = [b for p in paths for b in shell_blocks(source, p)]
    if args.list:
        for b in blocks:
            extra = f": {b.reason()}" if b.mode() == "not run" else ""
            print(f"{b.where}: {b.mode()}{extra}")
        return 0
    if not blocks:
        print("no shell blocks found: the documents were not where they should be")
        return 1

    # The test driver ends a test that runs too long with SIGTERM: the
    # clean-up below must still run.
    def stop(signum, _):
        raise SystemExit(f"stopped by signal {signum}")
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    become_subreaper()
    scratch = Scratch(source, build)
    failed = ran = skipped = 0
    try:
        i = 0
        while i < len(blocks):
            block = blocks[i]
            mode = block.mode()
            if mode == "not run":
                if not block.reason():
                    failed += 1
                    report(block, "'# not run:' without a reason", [])
                else:
                    skipped += 1
                    print(f"not run {block.where}: {block.reason()}")
                i += 1
                continue
            following = None
            if mode == "beside next" and i + 1 < len(blocks) and blocks[i + 1].path == block.path:
                following = blocks[i + 1]
            start = time.monotonic()
            why, shells = run_block(block, following, scratch, args.verbose)
            seconds = time.monotonic() - start
            count = 2 if following is not None else 1
            ran += count
            if why:
                failed += 1
                report(block, why, shells)
            else:
                names = block.where + (f" beside {following.where}" if following else "")
                print(f"ok {names} ({seconds:.1f} s)")
            i += count
    finally:
        end_processes(list(descendants(os.getpid())))
        scratch.remove()
    print(f"docs: {ran} blocks run, {skipped} not run, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
