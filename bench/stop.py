#!/usr/bin/env python3
"""Measures how a kavrin run ends on SIGINT, and how a pipeline ends when its reader goes away,
for one or more builds side by side.

Usage (as root, so that every command runs as uid/gid 65534 on trees that user owns):

    bench/stop.py --kavrin A/kavrin --kavrin B/kavrin        both builds, every cell, 5 rounds
    bench/stop.py --kavrin A/kavrin --shim A/tests/libkavrin_e2e_shim.so \\
                  --kavrin B/kavrin --shim B/tests/libkavrin_e2e_shim.so --markdown
    bench/stop.py --kavrin build/kavrin --trees usr-include --outputs tty --rounds 3
    bench/stop.py --kavrin build/kavrin --no-shim --no-pipelines

Each --kavrin is one build; the --shim given after it is that build's test shim (tests/e2e/
shim.c), preloaded into every one of its signalled runs. Without --shim, the shim beside the
binary (tests/libkavrin_e2e_shim.so) is taken where there is one; --no-shim preloads none.

Trees (built fresh, owned by uid 65534, flushed to the disk before every single run):
    flat         one directory (0555) of 60,000 files of 1 KiB each (0444)
    usr-include  a copy of this machine's /usr/include, its directories 0555 and its files 0444
                 (bench.py's usr-include shape: symbolic links left out)
    six          (pipelines) a 0555 directory holding six 0555 directories of 3,000 empty
                 0444 files each

Signalled runs: on flat and usr-include, 'kavrin -r -v T' and 'kavrin -r T', each with its
standard output (1) into a file, (2) into a pipe this script keeps reading, and (3) into a
terminal: a pty (80x24, the run's controlling terminal) whose master this script keeps
reading. Standard input is /dev/null, standard error a file. Every run is watched through
inotify (every directory of the tree, and the work directory): once --after of the tree's
entries (default 5%) are gone, the script creates a marker file in a watched directory of its
own and at once sends SIGINT to kavrin. The same trigger serves -v and plain runs, so that
neither output lines nor a delay decide when the signal comes; a run that ends before it is
reported as such. Measured:
    stop ms      milliseconds from the kill() to the process's end (its pidfd becomes
                 readable; wait4 then gives the status)
    exit         how it ended: SIGINT (died by the signal), status N, or TIMEOUT (killed
                 with SIGKILL --timeout seconds after the signal)
    gone@sig     entries gone when the signal was sent (inotify events before the marker)
    after inotify  entries removed after the signal was sent: the tree's entries gone in all
                 (counted by walking what is left) minus gone@sig. The deletions inotify saw
                 after the marker are checked against it; a difference is reported.
    after shim   removal calls (unlinkat, unlink, rmdir) any thread entered after the
                 program's signal handler had returned: KAVRIN_SHIM_LATE_FILE of the shim.
                 'no handler' where the shim saw none run (none installed with sigaction,
                 or the process died first); '-' without a shim.
    -v lines     -v runs: the runs whose output held one distinct line for every entry gone
    dirs not 0555  directories left with a mode other than 0555 (all rounds together, and
                 in how many runs), and files other than 0444
The shim wraps every file call (a few getenv calls each) and, once the handler has run,
appends a line to its file for every removal entered: a build with a shim is timed with it.

Pipelines: sh -c '{ kavrin -r -v T; echo $? >STATUS; } | head -n 1' and the same with
'grep -q .' on six: kavrin's own exit as the shell saw it (141: died by SIGPIPE), the
directories left at 0755 and otherwise not 0555, the entries left, and the whole command's
wall time. The braces only let the shell write kavrin's status where this script reads it.

Rounds: --rounds (default 5). Each round runs every cell once with every build, the builds of
a cell one right after the other on trees built alike, each round starting one build later.
Tables: the median of the rounds with their range, and for the stop time the median of the
rounds' ratios against the first build.

How long it takes here (15 CPUs, ext4 with discard, other work on the machine): 13 minutes
for two builds, every cell, 5 rounds, where one build went on removing the whole flat tree
after the signal. Most of it is building the trees and removing what the runs left (freeing
60,000 blocks takes rm -rf 6 seconds here).

Scratch directory (--scratch, default /tmp/kavrin-stop): as bench.py's, marked as this
script's own, emptied again at the end; each command runs in SCRATCH/work with the tree's
name as its operand.
"""

import argparse
import collections
import ctypes
import dataclasses
import errno
import fcntl
import os
import random
import select
import shlex
import shutil
import signal
import stat
import statistics
import struct
import subprocess
import sys
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (beside this script)

DEFAULT_SCRATCH = "/tmp/kavrin-stop"
FLAT_FILES = 60000
FLAT_SIZE = 1024
SIX_DIRS = 6
SIX_FILES = 3000
OPENED_UP = 0o755  # what opening up a 0555 directory (u+w) leaves
STOP_TREES = ("flat", "usr-include")
FLAGS = {"v": ("-r", "-v"), "plain": ("-r",)}
OUTPUTS = ("file", "pipe", "tty")
READERS = {"head": "head -n 1", "grep": "grep -q ."}
SHIM_NAME = "libkavrin_e2e_shim.so"
TTY_SIZE = (24, 80)


# ----------------------------------------------------------------------------------------
# inotify, through the C library

IN_CREATE = 0x100
IN_DELETE = 0x200
IN_Q_OVERFLOW = 0x4000
IN_NONBLOCK = os.O_NONBLOCK
IN_CLOEXEC = os.O_CLOEXEC
EVENT = struct.Struct("iIII")


class Inotify:
    """Counts the entries deleted in the watched directories, before and after a marker
    created in a directory of the script's own (one queue: the order is the kernel's)."""

    def __init__(self):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(IN_NONBLOCK | IN_CLOEXEC)
        if self.fd < 0:
            raise bench.BenchFailure(f"inotify_init1: {os.strerror(ctypes.get_errno())}")
        self.tree_wds = set()
        self.work_wd = self.clock_wd = None
        self.top = None
        self.marker = None
        self.before = 0      # deletions read before the marker
        self.after = 0       # deletions read after it
        self.marked = False  # the marker's event has been read
        self.overflow = False

    def watch(self, path, mask):
        wd = self.libc.inotify_add_watch(self.fd, os.fsencode(path), mask)
        if wd < 0:
            raise bench.BenchFailure(f"inotify_add_watch {path}: "
                                     f"{os.strerror(ctypes.get_errno())}")
        return wd

    def watch_tree(self, shape, work, clock):
        self.top = os.fsencode(shape.kind)
        self.work_wd = self.watch(work, IN_DELETE)
        self.clock_wd = self.watch(clock, IN_CREATE)
        for d in range(len(shape.dir_names)):
            self.tree_wds.add(self.watch(os.path.join(work, *shape.components(d)), IN_DELETE))

    @property
    def gone(self):
        return self.before + self.after

    def read(self):
        """Takes in every event queued; False once the queue is empty."""
        try:
            data = os.read(self.fd, 1 << 16)
        except BlockingIOError:
            return False
        at = 0
        while at < len(data):
            wd, mask, _, length = EVENT.unpack_from(data, at)
            name = data[at + EVENT.size:at + EVENT.size + length].rstrip(b"\0")
            at += EVENT.size + length
            if mask & IN_Q_OVERFLOW:
                self.overflow = True
            elif mask & IN_CREATE and wd == self.clock_wd and name == self.marker:
                self.marked = True
            elif mask & IN_DELETE and (wd in self.tree_wds
                                       or (wd == self.work_wd and name == self.top)):
                if self.marked:
                    self.after += 1
                else:
                    self.before += 1
        return True

    def drain(self):
        while self.read():
            pass

    def close(self):
        os.close(self.fd)


# ----------------------------------------------------------------------------------------
# Builds, trees, cells

@dataclasses.dataclass
class Build:
    label: str
    given: str          # the binary as named on the command line
    kavrin: str         # its copy in the scratch directory
    shim_given: str = None
    shim: str = None    # its copy, or None


@dataclasses.dataclass(frozen=True)
class StopCell:
    tree: str
    flags: str   # a key of FLAGS
    output: str  # one of OUTPUTS

    @property
    def shown(self):
        return " ".join(("kavrin",) + FLAGS[self.flags] + ("T",))


@dataclasses.dataclass(frozen=True)
class PipeCell:
    reader: str  # a key of READERS

    @property
    def shown(self):
        return f"sh -c 'kavrin -r -v T | {READERS[self.reader]}'"


def flat_shape():
    rnd = random.Random("kavrin-stop flat")
    taken = set()
    names = [bench.new_name(rnd, taken) for _ in range(FLAT_FILES)]
    shape = bench.Shape("flat", ["flat"], [-1], [0] * FLAT_FILES, names,
                        [FLAT_SIZE] * FLAT_FILES, bench.READONLY_MODES)
    shape.index()
    return shape


def include_shape():
    shape = bench.usr_include_shape("usr-include", 1.0, True, bench.READONLY_MODES)
    shape.index()
    return shape


def six_shape():
    rnd = random.Random("kavrin-stop six")
    top_taken = set()
    dir_names = ["six"] + [bench.new_name(rnd, top_taken) for _ in range(SIX_DIRS)]
    file_dir = [1 + d for d in range(SIX_DIRS) for _ in range(SIX_FILES)]
    taken = [set() for _ in dir_names]
    file_names = [bench.new_name(rnd, taken[d]) for d in file_dir]
    shape = bench.Shape("six", dir_names, [-1] + [0] * SIX_DIRS, file_dir, file_names,
                        [0] * len(file_dir), bench.READONLY_MODES)
    shape.index()
    return shape


@dataclasses.dataclass
class Left:
    """What a run left of the tree."""
    entries: int = 0
    dirs_opened: int = 0     # at 0755
    dirs_other: int = 0      # neither 0555 nor 0755
    files_changed: int = 0   # not 0444
    example: str = ""


def survey(shape, scratch):
    """Walks what is left of the tree (as root, by handles: no path grows long)."""
    left = Left()
    dir_mode, file_mode = shape.modes
    top = os.path.join(scratch.work, shape.kind)
    if not os.path.lexists(top):
        return left
    stack = [(None, top, shape.kind)]
    while stack:
        parent_fd, name, where = stack.pop()
        st = os.stat(name, dir_fd=parent_fd, follow_symlinks=False)
        left.entries += 1
        mode = stat.S_IMODE(st.st_mode)
        if not stat.S_ISDIR(st.st_mode):
            if mode != file_mode:
                left.files_changed += 1
                left.example = left.example or f"{where} {mode:04o}"
            continue
        if mode == OPENED_UP:
            left.dirs_opened += 1
        elif mode != dir_mode:
            left.dirs_other += 1
        if mode != dir_mode:
            left.example = left.example or f"{where} {mode:04o}"
        fd = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=parent_fd)
        try:
            for child in os.listdir(fd):
                st_child = os.stat(child, dir_fd=fd, follow_symlinks=False)
                if stat.S_ISDIR(st_child.st_mode):
                    stack.append((os.dup(fd), child, f"{where}/{child}"))
                else:
                    left.entries += 1
                    if stat.S_IMODE(st_child.st_mode) != file_mode:
                        left.files_changed += 1
                        left.example = left.example or \
                            f"{where}/{child} {stat.S_IMODE(st_child.st_mode):04o}"
        finally:
            os.close(fd)
        if parent_fd is not None:
            os.close(parent_fd)
    return left


# ----------------------------------------------------------------------------------------
# Running

def preexec_for(tty):
    """In the child, as root: no signal blocked, the pty as controlling terminal (the child
    leads a session of its own), then bench.py's priority and user."""
    def preexec():
        signal.pthread_sigmask(signal.SIG_SETMASK, [])
        if tty:
            fcntl.ioctl(1, termios.TIOCSCTTY, 0)
        pre = bench.run_user_preexec()
        if pre:
            pre()
    return preexec


def exit_text(returncode):
    if returncode is None:
        return "TIMEOUT"
    if returncode < 0:
        return signal.Signals(-returncode).name
    return f"status {returncode}"


def shell_exit_text(code):
    """A status as the shell reports it: above 128, a signal."""
    if code > 128 and code - 128 < signal.NSIG:
        try:
            return f"{code} ({signal.Signals(code - 128).name})"
        except ValueError:
            pass
    return str(code)


@dataclasses.dataclass
class StopRun:
    exit: str
    stop: float = None         # seconds, kill to end
    gone_at_signal: int = None
    after: int = None          # entries gone after the signal was sent
    after_seen: int = None     # deletions inotify read after the marker
    overflow: bool = False
    shim_after: int = None     # removal calls entered after the handler ran
    shim_other: int = None     # of them, by threads other than the walk's
    shim_note: str = "-"
    lines_ok: bool = None      # -v: one distinct line for every entry gone
    lines: int = 0
    left: Left = None
    stderr: bytes = b""
    note: str = ""


def read_late(path):
    """(removals entered after the handler, of them by other threads, note)."""
    try:
        with open(path, "rb") as f:
            words = [line.split(b" ", 3) for line in f.read().splitlines()]
    except FileNotFoundError:
        words = []
    heads = [w[0] for w in words]
    if b"signal" not in heads:
        return None, None, "no handler" if b"armed" not in heads else "handler not run"
    removals = [w for w in words if w[0] == b"removal"]
    return len(removals), sum(1 for w in removals if len(w) > 2 and w[2] == b"other"), ""


def signalled_run(cell, build, shape, scratch, args):
    bench.build_tree(shape, scratch)
    clock = os.path.join(scratch.logs, "clock")
    os.makedirs(clock, exist_ok=True)
    late = os.path.join(scratch.logs, "late")
    if os.path.exists(late):
        os.unlink(late)
    env = bench.command_env(False)
    if build.shim:
        env.update(LD_PRELOAD=build.shim, KAVRIN_SHIM_LATE_FILE=late)
    argv = [build.kavrin, *FLAGS[cell.flags], shape.kind]
    err_path = os.path.join(scratch.logs, "stderr")
    out_path = scratch.stdout
    threshold = max(1, round(shape.entries * args.after))
    watcher = Inotify()
    read_fd = child_end = -1
    collected = bytearray()
    child = None
    pidfd = -1
    try:
        watcher.watch_tree(shape, scratch.work, clock)
        watcher.marker = os.fsencode(f"marker-{time.monotonic_ns()}")
        if cell.output == "pipe":
            read_fd, child_end = os.pipe()
        elif cell.output == "tty":
            read_fd, child_end = os.openpty()
            fcntl.ioctl(child_end, termios.TIOCSWINSZ, struct.pack("HHHH", *TTY_SIZE, 0, 0))
        with open(os.devnull, "rb") as null, open(err_path, "w+b") as err, \
                open(out_path, "wb") as out:
            stdout = out if cell.output == "file" else child_end
            child = subprocess.Popen(argv, cwd=scratch.work, stdin=null, stdout=stdout,
                                     stderr=err, env=env, start_new_session=True,
                                     preexec_fn=preexec_for(cell.output == "tty"))
            if child_end >= 0:
                os.close(child_end)
                child_end = -1
            pidfd = os.pidfd_open(child.pid)
            poller = select.poll()
            poller.register(watcher.fd, select.POLLIN)
            poller.register(pidfd, select.POLLIN)
            if read_fd >= 0:
                poller.register(read_fd, select.POLLIN)
            sent = ended = None
            reading = read_fd >= 0
            limit = time.monotonic() + args.timeout
            while ended is None:
                wait = max(0.0, limit - time.monotonic())
                events = poller.poll(wait * 1000)
                now = time.monotonic()
                if not events and now >= limit:
                    break
                for fd, _ in events:
                    if fd == watcher.fd:
                        watcher.read()
                    elif fd == read_fd:
                        reading = read_output(read_fd, collected)
                        if not reading:
                            poller.unregister(read_fd)
                    elif fd == pidfd:
                        ended = now
                if sent is None and ended is None and watcher.gone >= threshold:
                    # The marker's event splits the queue: deletions before it came before
                    # the signal.
                    os.close(os.open(os.path.join(clock, os.fsdecode(watcher.marker)),
                                     os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
                    sent = time.monotonic()
                    os.kill(child.pid, signal.SIGINT)
                    limit = sent + args.timeout
            if ended is None:
                os.killpg(child.pid, signal.SIGKILL)
            child.wait()
            # What the run still wrote, up to its end (no reader of a pty or pipe but us).
            deadline = time.monotonic() + 10
            while reading and time.monotonic() < deadline:
                if select.select([read_fd], [], [], max(0, deadline - time.monotonic()))[0]:
                    reading = read_output(read_fd, collected)
            watcher.drain()
            err.seek(0)
            errors = err.read()
    finally:
        if child is not None and child.returncode is None:
            try:
                os.killpg(child.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            child.wait()
        for fd in (read_fd, child_end, pidfd):
            if fd >= 0:
                os.close(fd)
        watcher.close()
    left = survey(shape, scratch)
    try:
        bench.check_work_dir(scratch, left.entries > 0, shape.kind)
    except bench.BenchFailure as e:
        raise bench.BenchFailure(f"{shape.kind} / {' '.join(argv)}: {e}") from None
    bench.clean_tree(shape, scratch)
    for name in os.listdir(clock):
        os.unlink(os.path.join(clock, name))
    if cell.output == "file":
        with open(out_path, "rb") as f:
            collected = f.read()
    run = StopRun(exit_text(None if ended is None else child.returncode), left=left,
                  stderr=errors)
    gone = shape.entries - left.entries
    if sent is None:
        run.note = f"ended before the signal ({gone:,} of {shape.entries:,} gone)"
    else:
        run.stop = None if ended is None else ended - sent
        run.gone_at_signal = watcher.before
        run.after = gone - watcher.before
        run.after_seen = watcher.after
        run.overflow = watcher.overflow
        if not watcher.overflow and run.after != run.after_seen:
            run.note = (f"inotify saw {run.after_seen:,} deletions after the marker, "
                        f"the walk {run.after:,}")
        if build.shim:
            run.shim_after, run.shim_other, run.shim_note = read_late(late)
    if cell.flags == "v":
        lines = bytes(collected).replace(b"\r\n", b"\n").split(b"\n")
        if lines and lines[-1] == b"":
            lines.pop()
        run.lines = len(lines)
        run.lines_ok = len(lines) == gone and len(set(lines)) == gone
    return run


def read_output(fd, into):
    """Reads what is there; False at the end (a pty's master reads EIO once the terminal's
    last holder closed it)."""
    try:
        data = os.read(fd, 1 << 16)
    except OSError as e:
        if e.errno == errno.EIO:
            return False
        raise
    into += data
    return bool(data)


@dataclasses.dataclass
class PipeRun:
    status: str      # kavrin's, as the shell saw it
    code: int
    wall: float
    left: Left
    stderr: bytes


def pipeline_run(cell, build, shape, scratch, args):
    bench.build_tree(shape, scratch)
    status_path = os.path.join(scratch.logs, "status")
    if os.path.exists(status_path):
        os.unlink(status_path)
    script = (f"{{ {shlex.quote(build.kavrin)} -r -v {shape.kind}; echo $? >"
              f"{shlex.quote(status_path)}; }} | {READERS[cell.reader]}")
    err_path = os.path.join(scratch.logs, "stderr")
    with open(os.devnull, "rb") as null, open(err_path, "w+b") as err, \
            open(scratch.stdout, "wb") as out:
        started = time.monotonic()
        child = subprocess.Popen(["sh", "-c", script], cwd=scratch.work, stdin=null,
                                 stdout=out, stderr=err, env=bench.command_env(False),
                                 start_new_session=True, preexec_fn=preexec_for(False))
        try:
            child.wait(timeout=args.timeout)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
            raise bench.BenchFailure(f"{shape.kind} / {script}: still running after "
                                     f"{args.timeout} s")
        except BaseException:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
            raise
        wall = time.monotonic() - started
        err.seek(0)
        errors = err.read()
    try:
        with open(status_path) as f:
            code = int(f.read().strip())
    except (OSError, ValueError):
        raise bench.BenchFailure(f"{shape.kind} / {script}: no status written "
                                 f"(sh: {child.returncode})") from None
    left = survey(shape, scratch)
    bench.check_work_dir(scratch, left.entries > 0, shape.kind)
    bench.clean_tree(shape, scratch)
    return PipeRun(shell_exit_text(code), code, wall, left, errors)


# ----------------------------------------------------------------------------------------
# Reports

def median_range(values, fmt="{:.3f}"):
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    m = fmt.format(statistics.median(values))
    if len(values) == 1 or min(values) == max(values):
        return m
    return f"{m} ({fmt.format(min(values))}-{fmt.format(max(values))})"


def ratio_text(values):
    """The median of paired ratios and their range, two significant digits below 0.1."""
    if not values:
        return "-"
    def one(v):
        return f"{v:.2g}" if v < 0.1 else f"{v:.2f}"
    m = one(statistics.median(values))
    if len(values) == 1 or min(values) == max(values):
        return m
    return f"{m} ({one(min(values))}-{one(max(values))})"


def tally(texts):
    counts = collections.Counter(texts)
    return ", ".join(f"{t} x{n}" for t, n in counts.most_common())


def stop_rows(cells, builds, results):
    rows = []
    for cell in cells:
        first = results[(cell, builds[0].label)]
        for build in builds:
            runs = results[(cell, build.label)]
            ratios = [r.stop / f.stop for r, f in zip(runs, first)
                      if r.stop and f.stop]
            if build is builds[0]:
                ratio = "1"
            else:
                ratio = ratio_text(ratios)
            if build.shim is None:
                shim = "-"
            elif all(r.shim_after is None for r in runs):
                shim = tally(r.shim_note for r in runs if r.stop is not None) or "-"
            else:
                shim = median_range([r.shim_after for r in runs], "{:,.0f}")
                notes = [r.shim_note for r in runs if r.shim_after is None and r.shim_note]
                if notes:
                    shim += "; " + tally(notes)
            if cell.flags == "v":
                lines = f"{sum(1 for r in runs if r.lines_ok)}/{len(runs)}"
            else:
                lines = "-"
            opened = sum(r.left.dirs_opened + r.left.dirs_other for r in runs)
            with_opened = sum(1 for r in runs if r.left.dirs_opened + r.left.dirs_other)
            files = sum(r.left.files_changed for r in runs)
            rows.append([
                cell.tree, cell.shown, cell.output, build.label, str(len(runs)),
                median_range([None if r.stop is None else r.stop * 1000 for r in runs],
                             "{:,.1f}"), ratio,
                tally(r.exit for r in runs),
                median_range([r.gone_at_signal for r in runs], "{:,.0f}"),
                median_range([r.after for r in runs], "{:,.0f}"),
                shim,
                median_range([r.shim_other for r in runs], "{:,.0f}") if build.shim else "-",
                lines,
                f"{opened:,} in {with_opened}/{len(runs)}" + (f", files {files:,}" if files
                                                              else ""),
                str(sum(1 for r in runs if r.stderr)),
            ])
    return rows


STOP_HEAD = ["tree", "run", "output", "build", "n", "stop ms", "stop /first", "exit",
             "gone@sig", "after inotify", "after shim", "shim other", "-v lines",
             "dirs not 0555", "stderr"]


def pipe_rows(cells, builds, results):
    rows = []
    for cell in cells:
        for build in builds:
            runs = results[(cell, build.label)]
            rows.append([
                cell.shown, build.label, str(len(runs)), tally(r.status for r in runs),
                median_range([r.left.dirs_opened for r in runs], "{:.0f}"),
                median_range([r.left.dirs_other for r in runs], "{:.0f}"),
                median_range([r.left.entries for r in runs], "{:,.0f}"),
                median_range([r.wall for r in runs]),
                str(sum(1 for r in runs if r.stderr)),
            ])
    return rows


PIPE_HEAD = ["pipeline", "build", "n", "kavrin's exit", "dirs at 0755", "dirs other",
             "entries left", "wall s", "stderr"]


def print_report(args, scratch, builds, stop_cells, stop_results, pipe_cells, pipe_results,
                 shapes, elapsed):
    device, kind, options = bench.mount_of(scratch.root)
    print(f"command: {' '.join(['bench/stop.py'] + [shlex.quote(a) for a in args.argv])}")
    print(f"host: Linux {os.uname().release}, {os.cpu_count()} CPUs, scratch {scratch.root} on "
          f"{device} ({kind}, {options}), runs as uid {bench.run_user()}; {elapsed / 60:.1f} "
          "minutes")
    for b in builds:
        shim = f", shim {b.shim_given}" if b.shim else ", no shim"
        print(f"build {b.label}: {b.given}{shim}")
    for name, shape in shapes.items():
        print(f"tree {bench.describe_shape(shape)}; {shape.entries:,} entries")
    print()
    if stop_cells:
        print(f"SIGINT once {args.after:.0%} of the entries were gone (inotify). Medians of "
              f"{args.rounds} round(s) and their range; 'stop /first' the median of the rounds' "
              "ratios against the first build. stop ms: kill() to the process's end. after "
              "inotify: entries gone after the signal was sent (walk of what is left, minus "
              "the deletions inotify saw before it). after shim: removal calls entered after "
              "the program's handler ran (KAVRIN_SHIM_LATE_FILE), of them 'shim other' by "
              "threads other than the walk's. -v lines: runs whose output named every entry "
              "gone once. dirs not 0555: over all rounds, in how many runs.")
        print()
        bench.print_table(STOP_HEAD, stop_rows(stop_cells, builds, stop_results),
                          args.markdown, left=(0, 1, 2, 3, 7, 10, 12, 13))
        notes = [(cell, b.label, i + 1, r) for (cell, label), runs in stop_results.items()
                 for b in builds if b.label == label
                 for i, r in enumerate(runs) if r.note or r.stderr or r.overflow]
        for cell, label, n, r in notes:
            text = "; ".join(filter(None, [
                r.note, "inotify queue overflowed" if r.overflow else "",
                f"stderr: {r.stderr[:300].decode(errors='replace')!r}" if r.stderr else ""]))
            print(f"note: {cell.tree} / {cell.shown} / {cell.output} / {label} round {n}: "
                  f"{text}")
        print()
    if pipe_cells:
        print(f"Pipelines on six ({SIX_DIRS} directories of {SIX_FILES:,} files in a 0555 "
              f"one, all 0555): medians of {args.rounds} round(s) and their range. kavrin's "
              "exit as the shell reported it (141: SIGPIPE).")
        print()
        bench.print_table(PIPE_HEAD, pipe_rows(pipe_cells, builds, pipe_results),
                          args.markdown, left=(0, 1, 3))
        for (cell, label), runs in pipe_results.items():
            for i, r in enumerate(runs):
                if r.stderr:
                    print(f"note: {cell.shown} / {label} round {i + 1}: stderr "
                          f"{r.stderr[:300].decode(errors='replace')!r}")


# ----------------------------------------------------------------------------------------
# Driver

class BuildArg(argparse.Action):
    """--kavrin starts a build; --shim and --label belong to the latest one."""

    def __call__(self, parser, namespace, value, option):
        builds = getattr(namespace, "builds", None) or []
        if option == "--kavrin":
            builds.append({"kavrin": value})
        elif not builds:
            parser.error(f"{option} must follow the --kavrin it belongs to")
        else:
            key = option.lstrip("-").replace("-", "_")
            if key in builds[-1]:
                parser.error(f"{option} given twice for {builds[-1]['kavrin']}")
            builds[-1][key] = value
        namespace.builds = builds


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     usage="%(prog)s --kavrin PATH [--shim SO] [--kavrin PATH "
                                     "[--shim SO]]... [options]")
    parser.add_argument("--kavrin", action=BuildArg, metavar="PATH", help="a build's binary "
                        "(once per build, in the order the tables show them)")
    parser.add_argument("--shim", action=BuildArg, metavar="SO", help="the test shim of the "
                        "build before (default: tests/libkavrin_e2e_shim.so beside it)")
    parser.add_argument("--label", action=BuildArg, help="the name of the build before in the "
                        "tables (default: its directory's name)")
    parser.add_argument("--no-shim", action="store_true", help="preload no shim at all")
    parser.add_argument("--rounds", type=int, default=5, help="rounds (default 5)")
    parser.add_argument("--trees", default=",".join(STOP_TREES),
                        help=f"signalled runs' trees (default {','.join(STOP_TREES)})")
    parser.add_argument("--flags", default=",".join(FLAGS),
                        help="v (kavrin -r -v T), plain (kavrin -r T); default both")
    parser.add_argument("--outputs", default=",".join(OUTPUTS),
                        help=f"standard output of the signalled runs (default {','.join(OUTPUTS)})")
    parser.add_argument("--pipelines", default=",".join(READERS),
                        help="pipelines' readers (default head,grep)")
    parser.add_argument("--no-pipelines", action="store_true")
    parser.add_argument("--no-signals", action="store_true", help="pipelines only")
    parser.add_argument("--after", type=float, default=0.05, help="signal once this share of "
                        "the tree's entries is gone (default 0.05)")
    parser.add_argument("--timeout", type=float, default=120, help="seconds a run may go on "
                        "after the signal (pipelines: in all) before it is killed (default 120)")
    parser.add_argument("--scratch", default=DEFAULT_SCRATCH,
                        help=f"scratch directory (default {DEFAULT_SCRATCH})")
    parser.add_argument("--markdown", action="store_true", help="tables in Markdown")
    args = parser.parse_args(argv)
    args.argv = list(argv)
    if not getattr(args, "builds", None):
        parser.error("name at least one build with --kavrin PATH")
    if args.rounds < 1:
        parser.error("--rounds must be at least 1")
    if not 0 < args.after < 1:
        parser.error("--after must lie between 0 and 1")
    args.trees = bench.split_choice(args.trees, list(STOP_TREES), "tree")
    args.flags = bench.split_choice(args.flags, list(FLAGS), "flags")
    args.outputs = bench.split_choice(args.outputs, list(OUTPUTS), "output")
    args.pipelines = [] if args.no_pipelines else bench.split_choice(
        args.pipelines, list(READERS), "pipeline")
    if args.no_signals:
        args.trees = []
    labels = set()
    for b in args.builds:
        b["kavrin"] = os.path.abspath(b["kavrin"])
        if not os.access(b["kavrin"], os.X_OK):
            parser.error(f"no kavrin binary at {b['kavrin']}")
        if args.no_shim:
            b["shim"] = None
        elif "shim" in b:
            b["shim"] = os.path.abspath(b["shim"])
            if not os.path.isfile(b["shim"]):
                parser.error(f"no shim at {b['shim']}")
        else:
            beside = os.path.join(os.path.dirname(b["kavrin"]), "tests", SHIM_NAME)
            b["shim"] = beside if os.path.isfile(beside) else None
        b.setdefault("label", os.path.basename(os.path.dirname(b["kavrin"])) or b["kavrin"])
        if b["label"] in labels:
            parser.error(f"two builds named {b['label']}: tell them apart with --label")
        labels.add(b["label"])
    return args


def main(argv):
    args = parse_args(argv)
    signal.signal(signal.SIGINT, bench.interrupted)
    signal.signal(signal.SIGTERM, bench.interrupted)
    bench.raise_open_file_limit()
    if not bench.privileged():
        bench.progress(f"not root: the trees belong to uid {os.geteuid()} and the commands run "
                       f"as that user, not as {bench.NOBODY}")
    else:
        # The script itself takes the times: it must wake as promptly as the commands run.
        os.setpriority(os.PRIO_PROCESS, 0, -19)
    started = time.monotonic()
    try:
        scratch = bench.open_scratch(args.scratch, False)
    except bench.BenchFailure as e:
        print(f"FAILED: {e}", file=sys.stderr)
        return 1
    try:
        builds = []
        for n, b in enumerate(args.builds):
            copy = bench.copy_kavrin(scratch, b["kavrin"], f"kavrin-{n}")
            shim = None
            if b["shim"]:
                shim = os.path.join(scratch.logs, f"shim-{n}.so")
                shutil.copyfile(b["shim"], shim)
                os.chmod(shim, 0o755)
            builds.append(Build(b["label"], b["kavrin"], copy, b["shim"], shim))
        shapes = {}
        if "flat" in args.trees:
            shapes["flat"] = flat_shape()
        if "usr-include" in args.trees:
            shapes["usr-include"] = include_shape()
        if args.pipelines:
            shapes["six"] = six_shape()
        for shape in shapes.values():
            bench.progress(bench.describe_shape(shape))
        stop_cells = [StopCell(t, f, o) for t in args.trees for f in args.flags
                      for o in args.outputs]
        pipe_cells = [PipeCell(r) for r in args.pipelines]
        stop_results = {(c, b.label): [] for c in stop_cells for b in builds}
        pipe_results = {(c, b.label): [] for c in pipe_cells for b in builds}
        for rnd in range(args.rounds):
            # Each round starts one build later, so that none always follows the other.
            turn = rnd % len(builds)
            order = builds[turn:] + builds[:turn]
            for cell in stop_cells:
                for build in order:
                    r = signalled_run(cell, build, shapes[cell.tree], scratch, args)
                    stop_results[(cell, build.label)].append(r)
                    shim = (f"shim {r.shim_after} ({r.shim_other} other)"
                            if r.shim_after is not None else r.shim_note)
                    bench.progress(
                        f"round {rnd + 1}/{args.rounds} {cell.tree:11} {cell.shown:17} "
                        f"{cell.output:4} {build.label:12} {r.exit:9} stop "
                        + ("-" if r.stop is None else f"{r.stop:.3f} s")
                        + f" gone@sig {r.gone_at_signal} after {r.after} "
                        f"(inotify {r.after_seen}) {shim} dirs-not-0555 "
                        f"{r.left.dirs_opened + r.left.dirs_other} {r.note}")
            for cell in pipe_cells:
                for build in order:
                    r = pipeline_run(cell, build, shapes["six"], scratch, args)
                    pipe_results[(cell, build.label)].append(r)
                    bench.progress(
                        f"round {rnd + 1}/{args.rounds} {cell.shown:36} {build.label:12} "
                        f"kavrin {r.status} dirs 0755 {r.left.dirs_opened} left "
                        f"{r.left.entries} wall {r.wall:.3f} s")
        print_report(args, scratch, builds, stop_cells, stop_results, pipe_cells,
                     pipe_results, shapes, time.monotonic() - started)
    except bench.BenchFailure as e:
        print(f"FAILED: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return 130
    finally:
        bench.close_scratch(scratch)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
