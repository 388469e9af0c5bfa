#!/usr/bin/env python3
"""Times kavrin against rm, chmod and rimraf on large generated trees and real ones.

Usage (as root, so that every command runs as uid/gid 65534 on trees that user owns):

    bench/bench.py --kavrin build/kavrin                 full run: every tree, every pair, 5 runs
    bench/bench.py --kavrin build/kavrin --markdown      the same, table in Markdown
    bench/bench.py --kavrin build/kavrin --targets       only the rows that have a target, each
                                                         then shown against it
    bench/bench.py --kavrin build/kavrin --trees wide-empty --pairs remove --runs 9
    bench/bench.py --kavrin build/kavrin --syscalls      system calls per entry (strace -f)
    bench/bench.py --kavrin build/kavrin --syscalls --targets   the same, the -r targets only
    bench/bench.py --kavrin build/kavrin --smoke         small trees, one run each, checks only
    bench/bench.py --kavrin build/kavrin --slow-fs       also the trees on the slow file system
    bench/bench.py --kavrin build/kavrin --trees million the 1,000,000-file tree (memory)
    bench/bench.py --kavrin build/kavrin --trees node-modules,system,wide-data
                                                         the real trees, each writable and
                                                         read-only, against rm, rimraf and
                                                         chmod -R u+w && rm -rf
    bench/bench.py --stand-in ...                        kavrin's side runs the other command
                                                         (checks the harness and its noise)

How long it takes here (2 CPUs, ext4 with discard, other work on the machine): the full run
27 minutes, --targets 10 minutes with 5 runs (23 under heavy load) and 14 with 9, --syscalls
5 minutes, --smoke 7 seconds (35 under heavy load). Most of it is building and syncing
trees; the commands themselves take a few seconds at most.

Trees (deterministic, built by this script; names 6 to 24 bytes, lower case):
    wide        100,000 files of 0 to 4 KiB in 5,000 directories of varying depth and fan-out
    wide-empty  the same shape, every file 0 bytes
    flat        one directory of 100,000 empty files
    deep        a chain of 3,000 directories (path longer than 4,096 bytes), one empty file at
                the bottom
    readonly    wide with every directory 0555 and every file 0444
    twenty      5,000 directories of varying depth and fan-out, exactly 20 empty files in each
    shared      wide-empty with every directory 0777: writable by others, so kavrin makes each
                attribute change there through a handle on the entry it examined
    operands    one directory of 20,000 empty files whose names all begin with f
    usr-include a copy of this machine's /usr/include: its directories and regular files, their
                names and contents; symbolic links are left out (the other trees have none)
                and hard links become separate files; modes as the other trees'
    million     wide-empty ten times over: 1,000,000 empty files in 50,000 directories; only
                when named in --trees, and with --targets. Building it took 62 s here, and
                removing it 90 to 160 s (17 s CPU) under heavy load; each round builds it
                twice (kavrin and the one-thread build only): 17 minutes for 3 runs
    slow-small  on the slow file system: 20 directories of 50 empty files each
    slow-real   on the slow file system: a copy of /usr/include's c++, linux and
                x86_64-linux-gnu directories (those there are; about 2,000 entries here)
The other trees have directories 0755 and files 0664 (group writable, so that u+w and a-w
differ on them). Every tree is owned by uid/gid 65534 and built in WORK = SCRATCH/work, a
directory that user owns, and every command runs as that user with WORK as its working
directory and the tree's name (lower case) as its operand T.

Real trees (only when named in --trees, in a run of their own):
    node-modules  a node_modules installed with npm ci --ignore-scripts --no-audit --no-fund
                  from bench/node_modules/package-lock.json, which pins every version:
                  typescript, eslint, webpack, @babel/core, jest, @mui/material,
                  @mui/icons-material (one directory of 43,009 entries of about 1 KiB),
                  aws-sdk, rxjs, lodash and what they need: 65,123 entries here
    system        a copy of /usr/include, /usr/lib/python3* and /usr/share/doc (those there
                  are; the originals are only read)
    wide-data     1,000 directories of varying depth and fan-out, 20 files of 2 KiB in each
Each comes in two forms, kept in SCRATCH/masters while the tree runs: writable (as copied,
owned by the run user, owner write added) and read-only (directories 0555, files 0444).
Before every command, the run user makes a fresh cp -a copy of the form in WORK (and
os.sync() flushes it). The contenders, each round running every one once on each form it
applies to, sides taken in turn as below:
    kavrin      kavrin -r -s T                        both forms
    one-thread  the same with the one-thread build   both forms
    floor       floor remove T                        both forms
    rm          rm -rf T                              both forms
    chmod+rm    sh -c 'chmod -R u+w T && rm -rf T'    read-only form
    rimraf      node .../rimraf/dist/esm/bin.mjs T    both forms: rimraf from npm (pinned by
                                                      bench/rimraf/package-lock.json), its
                                                      default strategy
As uid 65534, rm -rf cannot empty a read-only directory, and neither can rimraf: where
one of them fails on the read-only form, the table says so (exit status, entries left, its
first message) instead of a time, and it is not run again in that run. Any other failure,
or a tree not wholly gone after a command that says it succeeded, ends the run. The first
table gives each contender's wall and CPU time and peak RSS (medians and range); the second
the ratios the project tracks (read-only against writable, against chmod+rm, writable
against rimraf and rm -rf, against the one-thread build and the floor, peak memory), each
the median of the rounds' ratios and its range. npm and rimraf are installed into --cache
(default ~/.cache/kavrin-bench) on the first run and reused while the locks are the same;
rimraf runs from a copy in the scratch directory. The smoke run fetches nothing: there
rimraf runs only if it is installed already, and node-modules fails unless it is. Here,
under other work on the disk, the three trees with 5 rounds took 25 minutes, most of it
making the copies and flushing them.

Pairs (kavrin's command first, then the alternative), and the trees they run on:
    remove           kavrin -r -s T    rm -rf T                  wide, wide-empty, flat, deep,
                                                                 usr-include
    clear            kavrin -s T       chmod -R u+w T            the same, twenty, shared
    set              kavrin -m0 -s T   chmod -R a-w T            the same, twenty, shared
    readonly-remove  kavrin -r -s T    sh -c 'chmod -R u+w T && rm -rf T'            readonly
    verbose-remove   kavrin -v -r T    rm -rfv T                 as remove
    operands         sh -c 'kavrin -r -s f*'   sh -c 'rm -f f*'                      operands
The operands pair runs both commands in the tree's directory, where the shell hands each of
them the 20,000 names, sorted. On million only remove runs; on the slow trees remove and
verbose-remove.

One thread: wherever kavrin removes trees (remove, readonly-remove, verbose-remove, operands),
every round also runs kavrin's command with the one-thread build (--one-thread PATH, default
tests/kavrin_reference beside --kavrin: the same program with one thread and no work ahead).
A second table sets kavrin beside it and the other command: wall, CPU and peak RSS, the
ratios kavrin/other (wall) and kavrin/one-thread (wall, CPU, RSS) as the median of the
rounds' ratios with their range (each round runs every side on a tree built alike, one right
after the other, so a round's ratio sees one state of the machine; each round starts one
side later, so that no side always follows the same one), and the bytes both printed.
kavrin and the one-thread build must print the same bytes in every round: a round where
they differ is shown, and the run ends with status 1.

Slow file system (--slow-fs, the slow rows of --targets, and 50 files in --smoke): bench/
slowfs.py, a passthrough FUSE file system (python3-fusepy over fuse3: apt-get install fuse3
python3-fusepy) that sleeps 1 ms in every operation, as a distant file server answers. Root
mounts it at SCRATCH/slow-mount over SCRATCH/slow-backing with allow_other and
default_permissions, so that uid 65534 works there with its own permissions; the trees are
built and checked in the backing directory, the commands run in the mounted one. It is
unmounted at the end, when a command fails and when the run is interrupted; if this script is
killed outright, slowfs.py unmounts itself. Where it cannot be mounted (not root, no /dev/fuse,
no python3-fusepy) --smoke says so and goes on; otherwise the run fails. A run of rm -rf on
slow-small took 4 seconds here on a quiet machine, 7 under heavy load (the file system's
own Python threads then wait for a CPU too), on slow-real 20 under heavy load; 19 minutes
for both trees with 5 runs.

Every pair also runs the floor (bench/floor.c, compiled like launch.c): about the least work one
thread can do for the same result (floor remove T, floor clear T, floor set T; sh -c 'floor
remove f*' for operands; verbose-remove's floor prints nothing). The tables show it beside
kavrin and the other command, and the ratios kavrin/floor and kavrin/other. Standard output
of every command goes to a file in SCRATCH/logs (compared between kavrin and the one-thread
build), standard input comes from /dev/null.

Timing: for each tree and pair, RUNS rounds of (kavrin, one-thread, floor, other). As root, every command
runs at nice -19 (then as uid 65534). Before every single command
the tree is built afresh and os.sync() flushes it to the disk. Each command is started by
bench/launch.c (compiled with $CC or cc into the scratch directory), which forks it, waits
for it with wait4 and reports the wall time from fork to the end of the wait, the CPU time
(user + system from that child's rusage, which includes the children it waited for: the
shell's commands) and its peak RSS (ru_maxrss). A child forked straight from Python would
carry the interpreter's memory high-water mark into ru_maxrss. The table shows the medians and
the ratios kavrin/floor and kavrin/other (below 1 means kavrin is faster or smaller); the
targets are judged on the median of the rounds' ratios. After every command the
result is checked (tree gone or emptied, or the permission bits of a sample of entries as
expected, and nothing else in WORK touched); any difference, any output on standard error or
a non-zero exit status ends the run with status 1. On a loaded machine wall times swing, and
CPU times too (by a fifth to a third between identical runs here): use more runs, and compare
the 'fastest' column that --targets prints beside each target (the ratio of each side's
fastest run).

Syscall mode (--syscalls): builds 10,000-file versions of the trees (default: wide, flat,
readonly, shared, operands; operands 2,000 files) and runs each command once under strace -f
(installed with apt-get if missing), then once more on an empty directory of the same name
(operands: holding one f file): the difference is the cost of the tree alone. Prints total
calls, failed calls, calls per entry (entries = files + directories, the top one included;
operands: files), the same without the empty-directory run, and the most frequent calls.

Smoke mode (--smoke): 1,000-file trees (deep: 400 levels, still longer than 4,096 bytes;
operands: 200 files; usr-include, where /usr/include exists: every hundredth file and every
directory of it), all files empty and not flushed to the disk, one run of each pair on
every tree but wide and, if strace is installed, the syscall counts of each pair on
wide-empty, readonly and operands (--trees chooses other trees); checks every result and
reports no timings worth reading. Exit status 1 on any failure.

Scratch directory (--scratch, default /tmp/kavrin-bench; with --smoke a fresh directory in
$TMPDIR, default /tmp): must be on the disk being measured. It is created if missing, marked
as this script's own, and emptied again at the end; an existing directory that is neither
empty nor marked is refused.
"""

import argparse
import collections
import dataclasses
import fcntl
import functools
import glob
import hashlib
import json
import os
import random
import re
import resource
import shlex
import shutil
import signal
import stat
import statistics
import subprocess
import sys
import tempfile
import time
import traceback

NOBODY = 65534
DEFAULT_SCRATCH = "/tmp/kavrin-bench"
MARKER = ".kavrin-bench"
KEEP = "keep"  # a sibling of every tree; it must survive every command untouched
KEEP_FILE = "untouched"
KEEP_TEXT = b"this file must survive every run\n"
FILE_DATA = bytes(range(256)) * 16  # 4 KiB; files hold a prefix of it
MAX_FILE_SIZE = len(FILE_DATA)
DEEP_MIN_LEVELS = 400  # even scaled down, the chain's path stays longer than 4,096 bytes
PATH_MAX = 4096
TWENTY = 20  # files in each directory of the twenty tree
OPERAND_COUNT = 20000  # files of the operands tree, all named f...
SAMPLE_DIRS = 150
SAMPLE_FILES = 250
HOST_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C"}
# Passed on to the commands, so that a sanitizer build of kavrin runs as its tests do.
SANITIZER_VARIABLES = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")

# Permission bits of the trees as built: (directories, files). The writable trees' files are
# group writable, so that removing only the owner's write permission (u+w against a-w) shows
# on them; their directories are not, so that nobody but their owner can change them and
# kavrin makes its attribute changes by name. shared's directories are writable by anyone:
# there every change goes through a handle on the examined entry ("pinned").
WRITABLE_MODES = (0o755, 0o664)
SHARED_MODES = (0o777, 0o664)
READONLY_MODES = (0o555, 0o444)

ORDINARY_PAIRS = ("remove", "clear", "set", "verbose-remove")
ATTRIBUTE_PAIRS = ("clear", "set")
# On the slow file system: the removal that is timed, and its verbose form, whose lines show
# that the one-thread build and kavrin print the same.
SLOW_PAIRS = ("remove", "verbose-remove")


@dataclasses.dataclass(frozen=True)
class Tree:
    name: str
    modes: tuple  # (directories, files) as built
    pairs: tuple  # the pairs that run on it
    slow: bool = False   # built and run on the slow file system (--slow-fs)
    asked: bool = False  # only when named in --trees, or with --targets (too large otherwise)


TREE_LIST = [
    Tree("wide", WRITABLE_MODES, ORDINARY_PAIRS),
    Tree("wide-empty", WRITABLE_MODES, ORDINARY_PAIRS),
    Tree("flat", WRITABLE_MODES, ORDINARY_PAIRS),
    Tree("deep", WRITABLE_MODES, ORDINARY_PAIRS),
    Tree("readonly", READONLY_MODES, ("readonly-remove",)),
    Tree("twenty", WRITABLE_MODES, ATTRIBUTE_PAIRS),
    Tree("shared", SHARED_MODES, ATTRIBUTE_PAIRS),
    Tree("operands", WRITABLE_MODES, ("operands",)),
    Tree("usr-include", WRITABLE_MODES, ORDINARY_PAIRS),
    Tree("million", WRITABLE_MODES, ("remove",), asked=True),
    Tree("slow-small", WRITABLE_MODES, SLOW_PAIRS, slow=True),
    Tree("slow-real", WRITABLE_MODES, SLOW_PAIRS, slow=True),
]
TREE_BY_NAME = {t.name: t for t in TREE_LIST}
TREES = [t.name for t in TREE_LIST]
# Without --trees: every tree but those only run when asked for, and the slow ones only with
# --slow-fs.
DEFAULT_TREES = [t.name for t in TREE_LIST if not t.asked and not t.slow]
SLOW_TREES = [t.name for t in TREE_LIST if t.slow]
SYSCALL_TREES = ["wide", "flat", "readonly", "shared", "operands"]
# Freeing file data waits for the disk here (discard), so the smoke run leaves out wide, which
# has the shape of wide-empty, and empties the files of readonly.
SMOKE_TREES = ["wide-empty", "flat", "deep", "readonly", "twenty", "shared", "operands"]
# The copy of /usr/include joins the smoke run where there is one to copy (its files empty).
if os.path.isdir("/usr/include"):
    SMOKE_TREES.append("usr-include")
SMOKE_SYSCALL_TREES = ["wide-empty", "readonly", "operands"]
# The smoke run's slow case: 50 files, checked only (skipped where FUSE cannot be mounted).
SMOKE_SLOW_TREES = ["slow-small"]


class BenchFailure(Exception):
    """A command did not do its job, or the benchmark itself could not go on."""


# ----------------------------------------------------------------------------------------
# Pairs

@dataclasses.dataclass(frozen=True)
class Pair:
    name: str
    kavrin_args: tuple   # arguments before the operand
    other: str           # the alternative, T stands for the operand
    needs_shell: bool
    outcome: str         # "gone", "writable", "readonly" or "emptied"
    floor_mode: str      # the floor program's mode: remove, clear or set
    inside: bool = False  # both commands run by sh in the tree's directory, operand OPERANDS

    @property
    def removes_trees(self):
        """Whether kavrin's command walks with -r: where the one-thread build runs beside it."""
        return "-r" in self.kavrin_args


# The operands pair's operand, expanded by the shell in the tree's directory.
OPERANDS = "f*"

PAIRS = [
    Pair("remove", ("-r", "-s"), "rm -rf T", False, "gone", "remove"),
    Pair("clear", ("-s",), "chmod -R u+w T", False, "writable", "clear"),
    Pair("set", ("-m0", "-s"), "chmod -R a-w T", False, "readonly", "set"),
    Pair("readonly-remove", ("-r", "-s"), "chmod -R u+w T && rm -rf T", True, "gone", "remove"),
    # The floor prints nothing: its time here is that of the removal alone.
    Pair("verbose-remove", ("-v", "-r"), "rm -rfv T", False, "gone", "remove"),
    Pair("operands", ("-r", "-s"), f"rm -f {OPERANDS}", True, "emptied", "remove", inside=True),
]
PAIR_BY_NAME = {p.name: p for p in PAIRS}


def pair_applies(pair, tree):
    return pair.name in TREE_BY_NAME[tree].pairs


# The speed kavrin must keep: (tree, pair, measure, highest ratio). --targets runs these rows
# only and prints each against its limit. Measures: "wall" and "cpu" are kavrin / other,
# "cpu/floor" is kavrin / the floor program, "wall/1-thread", "cpu/1-thread" and
# "rss/1-thread" kavrin / the one-thread build (each the median of the rounds' ratios);
# "output" the rounds in which kavrin and the one-thread build printed different bytes;
# "calls" is system calls per entry of kavrin's command alone and "calls/level" its calls per
# directory (--syscalls --targets). shared keeps its own attribute limits: every change there
# goes through a handle on the entry.
REMOVE_TREES = ("wide", "wide-empty", "flat", "deep", "usr-include")
ATTRIBUTE_TREES = ("wide", "wide-empty", "flat", "deep", "twenty", "usr-include")
TARGETS = [
    ("wide-empty", "remove", "wall", 0.65), ("wide-empty", "remove", "cpu", 0.9),
    ("flat", "remove", "wall", 0.8), ("flat", "remove", "cpu", 0.85),
    ("usr-include", "remove", "wall", 0.65), ("deep", "remove", "wall/1-thread", 1.0),
    *[(t, "remove", "cpu/1-thread", 1.25) for t in (*REMOVE_TREES, "million", *SLOW_TREES)],
    ("readonly", "readonly-remove", "cpu/1-thread", 1.25),
    ("operands", "operands", "cpu/1-thread", 1.25),
    ("million", "remove", "rss/1-thread", 1.5),
    *[(t, "remove", "wall", 0.3) for t in SLOW_TREES],
    *[(t, p, "output", 0) for t in SLOW_TREES for p in SLOW_PAIRS],
    ("wide-empty", "clear", "wall", 0.6), ("twenty", "clear", "wall", 0.6),
    ("wide-empty", "set", "wall", 0.9), ("twenty", "set", "wall", 0.9),
    ("shared", "clear", "wall", 1.35), ("shared", "clear", "cpu", 1.35),
    ("shared", "set", "wall", 1.35), ("shared", "set", "cpu", 1.35),
    ("deep", "remove", "cpu", 1.0),
    ("operands", "operands", "wall", 1.2), ("operands", "operands", "cpu", 1.2),
    *[(t, "remove", "cpu/floor", 1.05) for t in REMOVE_TREES],
    ("readonly", "readonly-remove", "cpu/floor", 1.05),
    *[(t, "clear", "cpu", 0.55) for t in ATTRIBUTE_TREES],
    *[(t, "set", "cpu", 0.85) for t in ATTRIBUTE_TREES],
    ("wide", "remove", "calls", 1.3), ("wide-empty", "remove", "calls", 1.2),
    ("flat", "remove", "calls", 1.3), ("deep", "remove", "calls/level", 5.0),
]
TIMED_MEASURES = ("wall", "cpu", "cpu/floor", "wall/1-thread", "cpu/1-thread", "rss/1-thread",
                  "output")
COUNTED_MEASURES = ("calls", "calls/level")


def row_chosen(args, tree, pair, measures):
    """Whether the pair runs on the tree in this run (measures: those --targets looks at)."""
    if not pair_applies(pair, tree):
        return False
    return not args.targets or any(t == tree and p == pair.name and m in measures
                                   for t, p, m, _ in TARGETS)


def outcome_modes(outcome, built):
    """Permission bits expected on (directories, files) after a command."""
    if outcome == "writable":
        return tuple(m | stat.S_IWUSR for m in built)
    if outcome == "readonly":
        return tuple(m & ~(stat.S_IWUSR | stat.S_IWGRP | stat.S_IWOTH) for m in built)
    return built


def kavrin_display(pair):
    if pair.inside:
        return "sh -c '" + " ".join(("kavrin",) + pair.kavrin_args + (OPERANDS,)) + "'"
    return " ".join(("kavrin",) + pair.kavrin_args + ("T",))


def other_display(pair):
    return f"sh -c '{pair.other}'" if pair.needs_shell else pair.other


def floor_display(pair):
    if pair.inside:
        return f"sh -c 'floor {pair.floor_mode} {OPERANDS}'"
    return f"floor {pair.floor_mode} T"


def side_display(pair, side):
    return {"kavrin": kavrin_display, "one-thread": kavrin_display, "floor": floor_display,
            "other": other_display}[side](pair)


def command_argv(pair, side, operand, kavrin, stand_in, floor=None, one_thread=None):
    """The argv of one side of a pair ("kavrin", "one-thread", "floor" or "other") on the
    operand; the one-thread side is kavrin's command run by the one-thread build."""
    if side == "one-thread":
        side, kavrin = "kavrin", one_thread
    if side == "floor":
        if pair.inside:
            return ["sh", "-c", " ".join([shlex.quote(floor), pair.floor_mode, OPERANDS])]
        return [floor, pair.floor_mode, operand]
    if pair.inside:
        if side == "kavrin" and not stand_in:
            return ["sh", "-c", " ".join([shlex.quote(kavrin), *pair.kavrin_args, OPERANDS])]
        return ["sh", "-c", pair.other]
    if side == "kavrin" and not stand_in:
        return [kavrin, *pair.kavrin_args, operand]
    if pair.needs_shell:
        return ["sh", "-c", re.sub(r"\bT\b", shlex.quote(operand), pair.other)]
    return [operand if word == "T" else word for word in pair.other.split()]


def command_dir(pair, shape, scratch):
    """Where a command of the pair runs: the work directory, or the tree itself."""
    work = scratch.run_work or scratch.work
    return os.path.join(work, shape.kind) if pair.inside else work


# ----------------------------------------------------------------------------------------
# Tree shapes

@dataclasses.dataclass
class Shape:
    """A tree to build: directory 0 is the top, named after the tree."""
    kind: str
    dir_names: list       # per directory
    dir_parent: list      # per directory, -1 for the top
    file_dir: list        # per file: its directory
    file_names: list
    file_sizes: list
    modes: tuple          # (directories, files) as built
    sources: list = None   # per file: the host file whose contents it gets (usr-include)
    children: list = None  # per directory: its subdirectories
    files_of: list = None  # per directory: its files
    depths: list = None    # per directory: 0 for the top

    def index(self):
        self.children = [[] for _ in self.dir_names]
        self.files_of = [[] for _ in self.dir_names]
        self.depths = [0] * len(self.dir_names)
        for d, p in enumerate(self.dir_parent):
            if p >= 0:  # parents always come before their subdirectories
                self.children[p].append(d)
                self.depths[d] = self.depths[p] + 1
        for f, d in enumerate(self.file_dir):
            self.files_of[d].append(f)

    @property
    def entries(self):
        return len(self.dir_names) + len(self.file_names)

    def components(self, d):
        names = []
        while d >= 0:
            names.append(self.dir_names[d])
            d = self.dir_parent[d]
        return tuple(reversed(names))


NAME_CHARS = "abcdefghijklmnopqrstuvwxyz0123456789"
EXT_CHARS = "abcdefghijklmnopqrstuvwxyz"


def new_name(rnd, taken):
    """A fresh lower-case name of 6 to 24 bytes, half of them with a three-letter extension."""
    while True:
        length = rnd.randint(6, 24)
        if rnd.random() < 0.5:
            stem = "".join(rnd.choice(NAME_CHARS) for _ in range(length - 4))
            name = stem + "." + "".join(rnd.choice(EXT_CHARS) for _ in range(3))
        else:
            name = "".join(rnd.choice(NAME_CHARS) for _ in range(length))
        if name not in taken:
            taken.add(name)
            return name


def wide_dirs(rnd, count):
    """Parents of count directories of varying depth (up to 40) and fan-out."""
    parents, depths = [-1], [0]
    for d in range(1, count):
        pick = rnd.random()
        if pick < 0.3:
            p = d - 1                          # goes on down the newest branch
        elif pick < 0.5:
            p = rnd.randrange(min(d, 8))       # a few directories near the top fan out widely
        else:
            p = rnd.randrange(d)
        while depths[p] >= 40:
            p = parents[p]
        parents.append(p)
        depths.append(depths[p] + 1)
    return parents


def wide_shape(kind, scale, sized, modes):
    """Files spread unevenly over directories of varying depth and fan-out."""
    rnd = random.Random(f"kavrin-bench wide {scale}")
    dir_count = max(5, round(5000 * scale))
    file_count = max(10, round(100000 * scale))
    parents = wide_dirs(rnd, dir_count)
    weights = [min(rnd.paretovariate(1.1), 200.0) for _ in range(dir_count)]
    file_dir = rnd.choices(range(dir_count), weights=weights, k=file_count)
    taken = [set() for _ in range(dir_count)]
    dir_names = [kind] + [new_name(rnd, taken[parents[d]]) for d in range(1, dir_count)]
    file_names = [new_name(rnd, taken[d]) for d in file_dir]
    sizes = [rnd.randint(0, MAX_FILE_SIZE) for _ in file_dir]
    if not sized:
        sizes = [0] * file_count
    return Shape(kind, dir_names, parents, file_dir, file_names, sizes, modes)


def twenty_shape(kind, scale, modes):
    """The directories of a wide tree, exactly TWENTY empty files in each."""
    rnd = random.Random(f"kavrin-bench twenty {scale}")
    dir_count = max(5, round(100000 * scale / TWENTY))
    parents = wide_dirs(rnd, dir_count)
    taken = [set() for _ in range(dir_count)]
    dir_names = [kind] + [new_name(rnd, taken[parents[d]]) for d in range(1, dir_count)]
    file_dir = [d for d in range(dir_count) for _ in range(TWENTY)]
    file_names = [new_name(rnd, taken[d]) for d in file_dir]
    return Shape(kind, dir_names, parents, file_dir, file_names, [0] * len(file_dir), modes)


def flat_shape(kind, scale, modes):
    rnd = random.Random(f"kavrin-bench flat {scale}")
    file_count = max(10, round(100000 * scale))
    taken = set()
    names = [new_name(rnd, taken) for _ in range(file_count)]
    return Shape(kind, [kind], [-1], [0] * file_count, names, [0] * file_count, modes)


def operands_shape(kind, scale, modes):
    """One directory of empty files whose names all begin with f (the shell's f*)."""
    rnd = random.Random(f"kavrin-bench operands {scale}")
    file_count = max(10, round(OPERAND_COUNT * scale))
    taken = set()
    names = []
    while len(names) < file_count:
        name = "f" + new_name(rnd, set())[1:]
        if name not in taken:
            taken.add(name)
            names.append(name)
    return Shape(kind, [kind], [-1], [0] * file_count, names, [0] * file_count, modes)


SLOW_DIRS = 20  # directories of slow-small, each holding an equal share of its files


def slow_small_shape(kind, scale, modes):
    """SLOW_DIRS directories in the top one, 1,000 empty files spread evenly over them
    (scaled down, never fewer than 50)."""
    rnd = random.Random(f"kavrin-bench slow-small {scale}")
    file_count = max(50, round(1000 * scale))
    taken = set()
    dir_names = [kind] + [new_name(rnd, taken) for _ in range(SLOW_DIRS)]
    parents = [-1] + [0] * SLOW_DIRS
    file_dir = [1 + f % SLOW_DIRS for f in range(file_count)]
    names_in = [set() for _ in dir_names]
    file_names = [new_name(rnd, names_in[d]) for d in file_dir]
    return Shape(kind, dir_names, parents, file_dir, file_names, [0] * file_count, modes)


def deep_shape(kind, scale, modes):
    rnd = random.Random(f"kavrin-bench deep {scale}")
    levels = max(DEEP_MIN_LEVELS, round(3000 * scale))
    names = [kind] + [new_name(rnd, set()) for _ in range(levels - 1)]
    shape = Shape(kind, names, list(range(-1, levels - 1)), [levels - 1],
                  [new_name(rnd, set())], [0], modes)
    if len("/".join(names)) <= PATH_MAX:
        raise BenchFailure(f"deep tree too shallow: its path is not longer than {PATH_MAX} bytes")
    return shape


USR_INCLUDE = "/usr/include"
# slow-real: these directories of /usr/include (those there are), about 2,000 entries here,
# which rm -rf removes in about 8 seconds on the slow file system.
SLOW_REAL_PARTS = ("c++", "linux", "x86_64-linux-gnu")


def usr_include_shape(kind, scale, sized, modes, parts=None):
    """The directories and regular files of /usr/include, their names and contents (symbolic
    links and anything else left out, hard links copied as separate files, every mode the
    tree's own); scaled down, every k-th file of them. With parts, only those of its
    directories."""
    if not os.path.isdir(USR_INCLUDE):
        raise BenchFailure(f"no {USR_INCLUDE} to copy")
    if parts is not None:
        parts = [p for p in parts if os.path.isdir(os.path.join(USR_INCLUDE, p))
                 and not os.path.islink(os.path.join(USR_INCLUDE, p))]
        if not parts:
            raise BenchFailure(f"none of {', '.join(SLOW_REAL_PARTS)} in {USR_INCLUDE} to copy")
    keep_every = max(1, round(1 / scale)) if scale < 1 else 1
    dir_names, parents, file_dir, file_names, sources = [kind], [-1], [], [], []
    stack = [(USR_INCLUDE, 0)]
    seen = 0
    while stack:
        path, d = stack.pop()
        with os.scandir(path) as it:
            entries = sorted(it, key=lambda e: e.name)
        if parts is not None and d == 0:
            entries = [e for e in entries if e.name in parts]
        for e in entries:
            if e.is_dir(follow_symlinks=False):
                parents.append(d)
                dir_names.append(e.name)
                stack.append((e.path, len(dir_names) - 1))
            elif e.is_file(follow_symlinks=False):
                if seen % keep_every == 0:
                    file_dir.append(d)
                    file_names.append(e.name)
                    sources.append(e.path)
                seen += 1
    # Parents must come before their subdirectories, as they do: each is listed before
    # it is popped and scanned.
    sizes = [os.lstat(f).st_size if sized else 0 for f in sources]
    return Shape(kind, dir_names, parents, file_dir, file_names, sizes, modes,
                 sources if sized else None)


def make_shape(kind, scale, sized=True):
    """The shape of a tree; sized=False empties every file (the smoke run's trees)."""
    if kind not in TREE_BY_NAME:
        raise BenchFailure(f"unknown tree {kind}")
    modes = TREE_BY_NAME[kind].modes
    if kind in ("wide", "readonly"):
        shape = wide_shape(kind, scale, sized, modes)
    elif kind in ("wide-empty", "shared"):
        shape = wide_shape(kind, scale, False, modes)
    elif kind == "twenty":
        shape = twenty_shape(kind, scale, modes)
    elif kind == "flat":
        shape = flat_shape(kind, scale, modes)
    elif kind == "operands":
        shape = operands_shape(kind, scale, modes)
    elif kind == "usr-include":
        shape = usr_include_shape(kind, scale, sized, modes)
    elif kind == "million":
        # wide-empty's shape ten times over: 1,000,000 files in 50,000 directories.
        shape = wide_shape(kind, 10 * scale, False, modes)
    elif kind == "slow-small":
        shape = slow_small_shape(kind, scale, modes)
    elif kind == "slow-real":
        shape = usr_include_shape(kind, scale, sized, modes, SLOW_REAL_PARTS)
    else:
        shape = deep_shape(kind, scale, modes)
    shape.index()
    return shape


def describe_shape(shape):
    fan_out = [len(c) + len(f) for c, f in zip(shape.children, shape.files_of)]
    data = sum(shape.file_sizes)
    return (f"{shape.kind}: {len(shape.file_names):,} files ({data / 1048576:.0f} MiB), "
            f"{len(shape.dir_names):,} directories, depth up to {max(shape.depths)}, "
            f"up to {max(fan_out):,} entries in one directory")


def sample_of(shape):
    """Entries whose permission bits are checked: (components, is_directory)."""
    rnd = random.Random(f"kavrin-bench sample {shape.kind}")
    dirs = list(range(len(shape.dir_names)))
    files = list(range(len(shape.file_names)))
    picked_dirs = set(rnd.sample(dirs, min(SAMPLE_DIRS, len(dirs))))
    picked_dirs.update({0, max(dirs, key=shape.depths.__getitem__)})
    sample = [(shape.components(d), True) for d in sorted(picked_dirs)]
    for f in sorted(rnd.sample(files, min(SAMPLE_FILES, len(files)))):
        sample.append((shape.components(shape.file_dir[f]) + (shape.file_names[f],), False))
    return sample


# ----------------------------------------------------------------------------------------
# Users, scratch space, building

def privileged():
    return os.geteuid() == 0


def drop_privileges():
    """Runs in a child before exec: become uid/gid 65534 with no extra groups."""
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def command_preexec():
    """Runs in a command's child before exec, as root: the highest priority (the machine may
    be shared: other work then disturbs the times less), then the run user."""
    os.setpriority(os.PRIO_PROCESS, 0, -19)
    drop_privileges()


def run_user_preexec():
    return command_preexec if privileged() else None


def run_user():
    return NOBODY if privileged() else os.geteuid()


def run_group():
    return NOBODY if privileged() else os.getegid()


def raise_open_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


@dataclasses.dataclass
class Scratch:
    root: str
    work: str
    logs: str
    created: bool
    lock_fd: int
    flush: bool = True  # os.sync() after building a tree (the smoke run times nothing)
    # Where the commands see work, when not there: the slow file system's view of it (this
    # script builds and checks the trees in work itself, on the disk beneath).
    run_work: str = None

    @property
    def launcher(self):
        return os.path.join(self.logs, "launch")

    @property
    def floor(self):
        return os.path.join(self.logs, "floor")

    @property
    def stdout(self):
        return os.path.join(self.logs, "stdout")

    @property
    def masters(self):
        """Where the real trees' two forms are kept, to be copied for each command."""
        return os.path.join(self.root, "masters")


def open_scratch(path, fresh_temp):
    if fresh_temp:
        path = tempfile.mkdtemp(prefix="kavrin-bench-smoke-")  # in $TMPDIR, default /tmp
        created = True
        os.chmod(path, 0o755)
    else:
        path = os.path.realpath(path)
        if len([c for c in path.split("/") if c]) < 2:
            raise BenchFailure(f"refusing scratch directory {path}: choose a directory of its own")
        created = not os.path.exists(path)
        if created:
            os.makedirs(path, 0o755)
        elif not os.path.exists(os.path.join(path, MARKER)) and os.listdir(path):
            raise BenchFailure(f"refusing scratch directory {path}: not empty and not made by "
                               f"this script (no {MARKER} in it)")
    lock_fd = os.open(os.path.join(path, MARKER), os.O_RDWR | os.O_CREAT, 0o644)
    try:
        fcntl.flock(lock_fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        raise BenchFailure(f"another benchmark is using {path}") from None
    scratch = Scratch(path, os.path.join(path, "work"), os.path.join(path, "logs"), created, lock_fd)
    try:
        for d in (scratch.work, scratch.logs):
            remove_tree(d)
            os.mkdir(d, 0o755)
            os.chown(d, run_user(), run_group())
        remove_tree(scratch.masters)
        make_keep(scratch.work)
        build_launcher(scratch)
    except BaseException:
        close_scratch(scratch)
        raise
    return scratch


def make_keep(work):
    """The sibling of every tree in work that no command may touch."""
    keep = os.path.join(work, KEEP)
    os.mkdir(keep, 0o755)
    with open(os.path.join(keep, KEEP_FILE), "wb") as out:
        out.write(KEEP_TEXT)
    os.chown(keep, run_user(), run_group())
    os.chown(os.path.join(keep, KEEP_FILE), run_user(), run_group())


def close_scratch(scratch):
    remove_tree(scratch.work)
    remove_tree(scratch.logs)
    remove_tree(scratch.masters)
    os.unlink(os.path.join(scratch.root, MARKER))
    os.close(scratch.lock_fd)
    if scratch.created:
        try:
            os.rmdir(scratch.root)
        except OSError:
            pass  # something else was put there: leave it


def remove_tree(path):
    """Removes a tree of our own inside the scratch directory, whatever its permissions."""
    if not os.path.lexists(path):
        return
    if not privileged():  # root needs no write permission; its owner does
        subprocess.run(["chmod", "-R", "u+w", "--", path], env=HOST_ENV)
    subprocess.run(["rm", "-rf", "--one-file-system", "--", path], check=True, env=HOST_ENV)


def build_tree(shape, scratch):
    """Builds the tree in the work directory as the run user, then flushes it to the disk."""
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            os.umask(0)
            if privileged():
                drop_privileges()
            build_tree_here(shape, scratch.work)
            status = 0
        except BaseException:
            traceback.print_exc()
        finally:
            os._exit(status)
    # Waited for without reaping, so that an interruption that lands just as the wait
    # returns still finds the child there (alive or a zombie) to kill and reap, never
    # a pid already given back to the system.
    try:
        os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
    except BaseException:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        raise
    _, status = os.waitpid(pid, 0)
    if status != 0:
        raise BenchFailure(f"building {shape.kind} failed")
    if scratch.flush:
        os.sync()


def build_tree_here(shape, work):
    work_fd = os.open(work, os.O_RDONLY | os.O_DIRECTORY)
    dir_flags = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW
    file_flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW
    dir_mode, file_mode = shape.modes
    # Made writable by their owner while they are filled; read-only ones become so at the end.
    build_mode = dir_mode | stat.S_IRWXU
    data = memoryview(FILE_DATA)

    def fill(d, fd):
        for f in shape.files_of[d]:
            out = os.open(shape.file_names[f], file_flags, file_mode, dir_fd=fd)
            size = shape.file_sizes[f]
            if shape.sources:
                with open(shape.sources[f], "rb") as source:
                    contents = source.read()
                view = memoryview(contents)
                while view:
                    view = view[os.write(out, view):]
            elif size:
                os.write(out, data[:size])
            os.close(out)

    os.mkdir(shape.dir_names[0], build_mode, dir_fd=work_fd)
    top = os.open(shape.dir_names[0], dir_flags, dir_fd=work_fd)
    fill(0, top)
    # Depth first with the handles of the open directories on a stack, so that the path
    # length never matters; a directory becomes read-only once everything in it exists.
    stack = [(top, iter(shape.children[0]))]
    while stack:
        fd, todo = stack[-1]
        child = next(todo, None)
        if child is None:
            if dir_mode != build_mode:
                os.fchmod(fd, dir_mode)
            os.close(fd)
            stack.pop()
            continue
        os.mkdir(shape.dir_names[child], build_mode, dir_fd=fd)
        child_fd = os.open(shape.dir_names[child], dir_flags, dir_fd=fd)
        fill(child, child_fd)
        stack.append((child_fd, iter(shape.children[child])))
    os.close(work_fd)


def build_empty(shape, scratch, files=()):
    """A directory with the tree's name and top permissions holding only the empty files
    named (start-up cost only)."""
    path = os.path.join(scratch.work, shape.kind)
    mode = shape.modes[0]
    os.mkdir(path, 0o700)
    for name in files:
        file = os.path.join(path, name)
        os.close(os.open(file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
        os.chmod(file, shape.modes[1])
        os.chown(file, run_user(), run_group())
    os.chmod(path, mode)
    os.chown(path, run_user(), run_group())
    if scratch.flush:
        os.sync()


# ----------------------------------------------------------------------------------------
# The slow file system

SLOWFS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "slowfs.py")
SLOW_DELAY = 0.001  # seconds slept in every operation
MOUNT_WAIT = 20     # seconds the file system may take to appear


@functools.cache
def fuse_python():
    """An interpreter that can run slowfs.py (python3-fusepy is Debian's, for /usr/bin/python3
    even where another python3 comes first in PATH), or None."""
    for python in dict.fromkeys([sys.executable, "/usr/bin/python3"]):
        if python and os.access(python, os.X_OK) and subprocess.run(
                [python, SLOWFS, "--check"], stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL).returncode == 0:
            return python
    return None


def is_mounted(path):
    with open("/proc/self/mounts") as mounts:
        return any(line.split()[1].replace("\\040", " ") == path for line in mounts)


def unmount(path, lazy=False):
    """Unmounts path with the first tool that does it; whether it is unmounted."""
    for argv in (["fusermount3", "-u"], ["fusermount", "-u"], ["umount"]):
        if not is_mounted(path):
            break
        if shutil.which(argv[0]):
            subprocess.run(argv + (["-z"] if lazy and argv[0] != "umount" else
                                   ["-l"] if lazy else []) + [path],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=HOST_ENV)
    return not is_mounted(path)


class SlowFs:
    """bench/slowfs.py mounted at SCRATCH/slow-mount over SCRATCH/slow-backing, its own work
    directory (and keep) in it. The trees are built and checked in the backing directory; the
    commands run in the mounted one. stop() always unmounts, and slowfs.py unmounts itself if
    this script dies without doing so."""

    def __init__(self, scratch):
        self.scratch = scratch
        self.backing = os.path.join(scratch.root, "slow-backing")
        self.mount = os.path.join(scratch.root, "slow-mount")
        self.process = None
        self.view = None  # the Scratch to build, run and check the slow trees with

    def problem(self):
        """Why the slow file system cannot be used here, or None."""
        if not privileged():
            return "only root can mount it for uid 65534 (allow_other)"
        if not os.path.exists("/dev/fuse"):
            return "no /dev/fuse"
        if not any(shutil.which(t) for t in ("fusermount3", "fusermount", "umount")):
            return "no fusermount3 or umount to unmount it"
        if fuse_python() is None:
            return "python3-fusepy is not installed (apt-get install fuse3 python3-fusepy)"
        return None

    def start(self):
        """Mounts it; the reason if it cannot."""
        reason = self.problem()
        if reason:
            return reason
        if is_mounted(self.mount) and not unmount(self.mount, lazy=True):
            return f"{self.mount} is still mounted from an earlier run"
        remove_tree(self.backing)
        os.mkdir(self.backing, 0o755)
        if not os.path.isdir(self.mount):
            os.mkdir(self.mount, 0o755)
        work = os.path.join(self.backing, "work")
        os.mkdir(work, 0o755)
        os.chown(work, run_user(), run_group())
        make_keep(work)
        ready = os.path.join(self.scratch.logs, "slowfs.ready")
        log_path = os.path.join(self.scratch.logs, "slowfs.log")
        with open(os.devnull, "rb") as null, open(log_path, "wb") as log:
            # A session of its own: a Ctrl-C meant for this script must not take the file
            # system away before the commands in it have been stopped.
            self.process = subprocess.Popen(
                [fuse_python(), SLOWFS, "--delay", str(SLOW_DELAY), "--ready", ready,
                 self.backing, self.mount], stdin=null, stdout=log, stderr=subprocess.STDOUT,
                env=HOST_ENV, start_new_session=True)
        waited = 0.0
        while not os.path.exists(ready):
            if self.process.poll() is not None or waited > MOUNT_WAIT:
                with open(log_path, errors="replace") as log:
                    text = log.read().strip()[-1500:]
                self.stop()
                return f"slowfs.py did not mount it: {text or 'no message'}"
            time.sleep(0.05)
            waited += 0.05
        self.view = dataclasses.replace(self.scratch, work=work,
                                        run_work=os.path.join(self.mount, "work"))
        return None

    def stop(self):
        if self.process is not None:
            if not unmount(self.mount):
                unmount(self.mount, lazy=True)  # busy: detached now, gone once released
            try:
                self.process.wait(timeout=MOUNT_WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.process = None
        self.view = None
        if is_mounted(self.mount) and not unmount(self.mount, lazy=True):
            progress(f"could not unmount {self.mount}: left in place")
            return
        remove_tree(self.backing)
        if os.path.isdir(self.mount):
            os.rmdir(self.mount)


# ----------------------------------------------------------------------------------------
# Checks

def lstat_in(work_fd, components):
    """lstat of WORK/components, resolved from handles so that long paths work."""
    opened = []
    fd = work_fd
    try:
        for name in components[:-1]:
            fd = os.open(name, os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
            opened.append(fd)
        return os.stat(components[-1], dir_fd=fd, follow_symlinks=False)
    finally:
        for d in opened:
            os.close(d)


def check_work_dir(scratch, tree_expected, tree):
    names = sorted(os.listdir(scratch.work))
    expected = sorted([KEEP] + ([tree] if tree_expected else []))
    if names != expected:
        raise BenchFailure(f"work directory holds {names}, expected {expected}")
    with open(os.path.join(scratch.work, KEEP, KEEP_FILE), "rb") as f:
        if f.read() != KEEP_TEXT or os.listdir(os.path.join(scratch.work, KEEP)) != [KEEP_FILE]:
            raise BenchFailure("a file beside the tree was changed")


def check_outcome(pair, shape, sample, scratch):
    """Raises BenchFailure unless the command left what it should have."""
    if pair.outcome == "gone":
        check_work_dir(scratch, False, shape.kind)
        return
    check_work_dir(scratch, True, shape.kind)
    if pair.outcome == "emptied":
        top = os.path.join(scratch.work, shape.kind)
        left = os.listdir(top)
        if left:
            raise BenchFailure(f"{shape.kind}: {len(left):,} entries left, for instance "
                               f"{sorted(left)[0]}")
        st = os.lstat(top)
        if stat.S_IMODE(st.st_mode) != shape.modes[0] or st.st_uid != run_user():
            raise BenchFailure(f"{shape.kind}: mode {stat.S_IMODE(st.st_mode):04o} owner "
                               f"{st.st_uid} after the command")
        return
    dir_mode, file_mode = outcome_modes(pair.outcome, shape.modes)
    work_fd = os.open(scratch.work, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for components, is_dir in sample:
            where = "/".join(components)
            if len(where) > 200:
                where = where[:90] + "..." + where[-90:]
            try:
                st = lstat_in(work_fd, components)
            except OSError as e:
                raise BenchFailure(f"{where}: {e.strerror} after the command") from None
            if stat.S_ISDIR(st.st_mode) != is_dir:
                raise BenchFailure(f"{where}: changed its type")
            want = dir_mode if is_dir else file_mode
            if stat.S_IMODE(st.st_mode) != want:
                raise BenchFailure(f"{where}: mode {stat.S_IMODE(st.st_mode):04o}, "
                                   f"expected {want:04o}")
            if st.st_uid != run_user():
                raise BenchFailure(f"{where}: owner changed to {st.st_uid}")
    finally:
        os.close(work_fd)


# ----------------------------------------------------------------------------------------
# Running commands

@dataclasses.dataclass
class Measure:
    wall: float  # seconds
    cpu: float   # seconds, user + system
    rss: int     # KiB


def command_env(traced):
    env = dict(HOST_ENV)
    env.update({v: os.environ[v] for v in SANITIZER_VARIABLES if v in os.environ})
    if traced:  # the leak checker stops with an error when it finds itself traced
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    return env


def run_command(argv, scratch, label, cwd, traced=False):
    """Runs argv as the run user in cwd, through the launcher; its Measure. Its standard
    output is left in scratch.stdout. Any exit status but 0, or any output on standard
    error, is a failure."""
    measure, status, errors = launch_command(argv, scratch, label, cwd, traced)
    if status != 0 or errors:
        text = errors.decode(errors="replace")[:2000]
        raise BenchFailure(f"{label}: exit status {status}, standard error:\n{text}")
    return measure


def launch_command(argv, scratch, label, cwd, traced=False):
    """Runs argv as run_command does; (Measure, exit status, standard error), whatever the
    command's status."""
    err_path = os.path.join(scratch.logs, "stderr")
    report_r, report_w = os.pipe()
    try:
        with open(os.devnull, "rb") as null, open(err_path, "w+b") as err, \
                open(scratch.stdout, "wb") as out:
            # A session of its own, so that an interrupted run can end the command too.
            child = subprocess.Popen([scratch.launcher, str(report_w), *argv], cwd=cwd,
                                     stdin=null, stdout=out, stderr=err,
                                     env=command_env(traced), start_new_session=True,
                                     pass_fds=(report_w,), preexec_fn=run_user_preexec())
            os.close(report_w)
            report_w = -1
            try:
                with os.fdopen(report_r, "r") as report:
                    report_r = -1
                    words = report.read().split()
                child.wait()
            except BaseException:
                try:
                    os.killpg(child.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass  # the interruption came as the session's last process ended
                child.wait()
                raise
            err.seek(0)
            errors = err.read()
    finally:
        for fd in (report_r, report_w):
            if fd >= 0:
                os.close(fd)
    if child.returncode != 0 or len(words) != 5:
        raise BenchFailure(f"{label}: the launcher failed ({child.returncode}):\n"
                           f"{errors.decode(errors='replace')[:2000]}")
    status = os.waitstatus_to_exitcode(int(words[0]))
    measure = Measure(float(words[1]), float(words[2]) + float(words[3]), int(words[4]))
    return measure, status, errors


def copy_kavrin(scratch, kavrin, name="kavrin"):
    """A copy of the kavrin binary in the scratch directory, which the run user can reach
    (the build tree may sit in a directory only its owner may enter, such as root's home)."""
    copy = os.path.join(scratch.logs, name)
    shutil.copyfile(kavrin, copy)
    os.chmod(copy, 0o755)
    return copy


def build_launcher(scratch):
    """Compiles launch.c and floor.c (next to this script) into the scratch directory."""
    for name, target in (("launch.c", scratch.launcher), ("floor.c", scratch.floor)):
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), name)
        compiler = os.environ.get("CC") or "cc"
        done = subprocess.run([compiler, "-O2", "-Wall", "-Wextra", "-Werror", "-o", target,
                               source], capture_output=True, text=True)
        if done.returncode != 0:
            raise BenchFailure(f"cannot compile {source} with {compiler}:\n{done.stderr}")


def clean_tree(shape, scratch):
    remove_tree(os.path.join(scratch.work, shape.kind))


def timed_run(pair, side, shape, sample, scratch, args):
    """Builds the tree, runs one side of the pair on it and checks what it left; its Measure
    and standard output."""
    started = time.monotonic()
    build_tree(shape, scratch)
    built = time.monotonic() - started
    if built > 60:
        progress(f"  ({shape.kind} built in {built:.0f} s)")
    argv = command_argv(pair, side, shape.kind, args.kavrin, args.stand_in, scratch.floor,
                        args.one_thread)
    label = f"{shape.kind} / {pair.name} / {' '.join(argv)}"
    measure = run_command(argv, scratch, label, command_dir(pair, shape, scratch))
    try:
        check_outcome(pair, shape, sample, scratch)
    except BenchFailure as e:
        raise BenchFailure(f"{label}: {e}") from None
    clean_tree(shape, scratch)
    with open(scratch.stdout, "rb") as f:
        return measure, f.read()


SIDES = ("kavrin", "one-thread", "floor", "other")
SYSCALL_SIDES = ("kavrin", "floor", "other")


def sides_of(args, tree, pair):
    """The sides a round runs. The one-thread build beside kavrin wherever kavrin removes
    trees; on million only those two (its row is about their memory, and each side costs a
    build of a million entries)."""
    one_thread = args.one_thread is not None and pair.removes_trees
    if tree == "million" and one_thread:
        return ("kavrin", "one-thread")
    return tuple(s for s in SIDES if s != "one-thread" or one_thread)


@dataclasses.dataclass
class Result:
    tree: str
    pair: Pair
    runs: dict            # side: [Measure], one per round, in round order
    output_bytes: int = 0  # kavrin's standard output in the last round
    # Rounds in which the one-thread build printed other bytes than kavrin: what differed.
    differences: list = dataclasses.field(default_factory=list)

    @property
    def kavrin(self):
        return self.runs["kavrin"]

    @property
    def floor(self):
        return self.runs.get("floor", [])

    @property
    def other(self):
        return self.runs.get("other", [])

    @property
    def one_thread(self):
        return self.runs.get("one-thread", [])


def median_of(measures, field):
    return statistics.median(getattr(m, field) for m in measures)


def paired_ratios(result, field, against):
    """kavrin's field over the other side's, round by round (both ran on trees built alike,
    one right after the other)."""
    return [ratio(getattr(k, field), getattr(a, field))
            for k, a in zip(result.kavrin, result.runs.get(against, []))]


def first_difference(a, b):
    lines_a, lines_b = a.split(b"\n"), b.split(b"\n")
    for n, (x, y) in enumerate(zip(lines_a, lines_b)):
        if x != y:
            return f"line {n + 1}: {x[:200]!r} against {y[:200]!r}"
    return f"one output ends after line {min(len(lines_a), len(lines_b))}"


def run_benchmark(args, scratch, trees, pairs, slow_fs):
    results = []
    for tree in trees:
        todo = [p for p in pairs if row_chosen(args, tree, p, TIMED_MEASURES)]
        if not todo:
            continue
        place = scratch
        if TREE_BY_NAME[tree].slow:
            if slow_fs.view is None:
                reason = slow_fs.start()
                if reason:
                    raise BenchFailure(f"the slow file system cannot be mounted: {reason}")
                progress(f"slow file system mounted at {slow_fs.mount} ({SLOW_DELAY * 1000:g} ms "
                         f"in every operation)")
            place = slow_fs.view
        shape = make_shape(tree, args.scale, sized=not args.smoke)
        sample = sample_of(shape)
        progress(describe_shape(shape))
        for pair in todo:
            result = Result(tree, pair, {})
            sides = sides_of(args, tree, pair)
            for run in range(args.runs):
                outputs = {}
                # Each round starts one side later: whatever the run before a side leaves
                # behind (blocks still being discarded, inodes just freed) falls on every
                # side in turn instead of always on the same one.
                turn = run % len(sides)
                for side in sides[turn:] + sides[:turn]:
                    m, outputs[side] = timed_run(pair, side, shape, sample, place, args)
                    result.runs.setdefault(side, []).append(m)
                    progress(f"  {pair.name:16} run {run + 1}/{args.runs} {side:10} "
                             f"wall {m.wall:7.3f} s  cpu {m.cpu:7.3f} s  rss {m.rss:7,} KiB")
                if "one-thread" in outputs and outputs["kavrin"] != outputs["one-thread"]:
                    text = (f"{tree} / {pair.name} round {run + 1}: kavrin and the one-thread "
                            f"build printed different output ({len(outputs['kavrin']):,} and "
                            f"{len(outputs['one-thread']):,} bytes), first at "
                            + first_difference(outputs["kavrin"], outputs["one-thread"]))
                    result.differences.append(text)
                    progress("  " + text)
                result.output_bytes = len(outputs["kavrin"])
            results.append(result)
    return results


def progress(text):
    print(text, file=sys.stderr, flush=True)


# ----------------------------------------------------------------------------------------
# Reports

def ratio(a, b):
    return a / b if b else float("nan")


def medians(r, sides, field):
    """The median of each side's field; None for a side that did not run."""
    return [median_of(r.runs[side], field) if r.runs.get(side) else None for side in sides]


def shown(value, fmt):
    return "-" if value is None else fmt.format(value)


def shown_ratio(a, b):
    return "-" if a is None or b is None else f"{ratio(a, b):.2f}"


def table_rows(results):
    rows = []
    for r in results:
        row = [r.tree, r.pair.name]
        for field in ("wall", "cpu"):
            k, f, o = medians(r, ("kavrin", "floor", "other"), field)
            row += [shown(k, "{:.3f}"), shown(f, "{:.3f}"), shown(o, "{:.3f}"),
                    shown_ratio(k, f), shown_ratio(k, o)]
        k, o = medians(r, ("kavrin", "other"), "rss")
        row += [shown(k, "{:,.0f}"), shown(o, "{:,.0f}"), shown_ratio(k, o)]
        rows.append(row)
    return rows


def spread(values):
    """The median of paired ratios and their range: '0.62 (0.58-0.70)'."""
    if not values:
        return "-"
    if len(values) == 1:
        return f"{values[0]:.2f}"
    return f"{statistics.median(values):.2f} ({min(values):.2f}-{max(values):.2f})"


def one_thread_rows(results):
    rows = []
    for r in results:
        if not r.one_thread:
            continue
        row = [r.tree, r.pair.name]
        k, t, o = medians(r, ("kavrin", "one-thread", "other"), "wall")
        row += [shown(k, "{:.3f}"), shown(t, "{:.3f}"), shown(o, "{:.3f}"),
                spread(paired_ratios(r, "wall", "other")),
                spread(paired_ratios(r, "wall", "one-thread"))]
        k, t, o = medians(r, ("kavrin", "one-thread", "other"), "cpu")
        row += [shown(k, "{:.3f}"), shown(t, "{:.3f}"), shown(o, "{:.3f}"),
                spread(paired_ratios(r, "cpu", "one-thread"))]
        k, t = medians(r, ("kavrin", "one-thread"), "rss")
        row += [shown(k, "{:,.0f}"), shown(t, "{:,.0f}"),
                spread(paired_ratios(r, "rss", "one-thread")),
                f"DIFFERS in {len(r.differences)} of {len(r.kavrin)}" if r.differences
                else f"{r.output_bytes:,}"]
        rows.append(row)
    return rows


ONE_THREAD_HEAD = ["tree", "pair", "wall kavrin s", "wall 1-thread s", "wall other s",
                   "wall k/other", "wall k/1-thread", "CPU kavrin s", "CPU 1-thread s",
                   "CPU other s", "CPU k/1-thread", "RSS kavrin KiB", "RSS 1-thread KiB",
                   "RSS k/1-thread", "same output B"]


TABLE_HEAD = ["tree", "pair", "wall kavrin s", "wall floor s", "wall other s", "wall k/floor",
              "wall k/other", "CPU kavrin s", "CPU floor s", "CPU other s", "CPU k/floor",
              "CPU k/other", "RSS kavrin KiB", "RSS other KiB", "RSS ratio"]


def legend_lines(pairs):
    return [f"{p.name:16} {kavrin_display(p):24} vs  {floor_display(p):26} vs  {other_display(p)}"
            for p in pairs]


def print_table(head, rows, markdown, left=(0, 1)):
    """Columns whose index is in left are text; the others are numbers."""
    if markdown:
        print("| " + " | ".join(head) + " |")
        print("|" + "|".join("---" if i in left else "---:" for i in range(len(head))) + "|")
        for row in rows:
            print("| " + " | ".join(row) + " |")
        return
    widths = [max(len(str(x)) for x in col) for col in zip(head, *rows)]
    widths[-1] = 0  # the last column runs on to the end of the line
    for row in [head] + rows:
        cells = [str(c).ljust(w) if i in left else str(c).rjust(w)
                 for i, (c, w) in enumerate(zip(row, widths))]
        print("  ".join(cells).rstrip())


def mount_of(path):
    """(device, type, options) of the file system that holds path."""
    best = ("?", "?", "?", "")
    with open("/proc/self/mounts") as mounts:
        for line in mounts:
            device, point, kind, options = line.split()[:4]
            point = point.replace("\\040", " ")
            inside = path == point or path.startswith(point.rstrip("/") + "/")
            if inside and len(point) >= len(best[3]):
                best = (device, kind, options, point)
    return best[:3]


def host_lines(args, scratch):
    device, kind, options = mount_of(scratch.root)
    coreutils = subprocess.run(["rm", "--version"], capture_output=True, text=True,
                               env=HOST_ENV).stdout.splitlines()[0]
    return [f"command: {' '.join(['bench/bench.py'] + args.argv)}",
            f"host: Linux {os.uname().release}, {os.cpu_count()} CPUs, scratch {scratch.root} "
            f"on {device} ({kind}, {options}), {coreutils}, "
            f"runs as uid {run_user()}"]


def print_timing_report(results, pairs, args, scratch):
    used = [p for p in pairs if any(r.pair is p for r in results)]
    for line in host_lines(args, scratch):
        print(line + ("  " if args.markdown else ""))
    print(f"Medians of {args.runs} run(s) each; k/floor = kavrin / floor, k/other = kavrin / other (below 1: kavrin "
          f"faster or smaller).")
    if args.stand_in:
        print("STAND-IN: kavrin's side ran the other command; these numbers say nothing "
              "about kavrin.")
    print()
    if args.markdown:
        print("Pairs (T is the tree's name, in lower case, run from its parent directory):")
        print()
        for line in legend_lines(used):
            print("    " + line)
        print()
    else:
        for line in legend_lines(used):
            print(line)
        print()
    print_table(TABLE_HEAD, table_rows(results), args.markdown)
    rows = one_thread_rows(results)
    if rows:
        print()
        print(f"kavrin against the one-thread build ({args.one_thread_shown}: the same program, "
              "one thread, no work ahead), same rounds. Ratios: the median of the rounds' "
              "ratios (each round's sides ran on trees built alike, one after the other, each "
              "round starting one side later), and their range. 'same output B': both "
              "printed these bytes in every round.")
        if any(TREE_BY_NAME[r.tree].slow for r in results):
            print(f"Slow trees: on bench/slowfs.py, {SLOW_DELAY * 1000:g} ms in every "
                  "file system operation.")
        print()
        print_table(ONE_THREAD_HEAD, rows, args.markdown)
    elif args.one_thread is None and any(r.pair.removes_trees for r in results):
        print()
        print("No one-thread build (--one-thread): kavrin not compared with it.")


# ----------------------------------------------------------------------------------------
# Real trees: kavrin beside what users pick instead, on a writable and a read-only form

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
DEFAULT_CACHE = os.path.join(os.path.expanduser("~"), ".cache", "kavrin-bench")
NPM_CI = ("npm", "ci", "--ignore-scripts", "--no-audit", "--no-fund")
# Directories of bench/ holding a package.json and the package-lock.json that pins every
# version; each is installed into CACHE/<name>/node_modules.
NODE_MODULES_LOCK = "node_modules"
RIMRAF_LOCK = "rimraf"
INSTALLED_STAMP = ".installed"  # in CACHE/<name>: a digest of the lock it was installed from
SYSTEM_SOURCES = ("/usr/include", "/usr/lib/python3*", "/usr/share/doc")
WIDE_DATA_DIRS, WIDE_DATA_FILE_SIZE = 1000, 2048  # and TWENTY files in each directory
FORMS = ("writable", "readonly")

REAL_TREES = {
    "node-modules": "a node_modules installed by npm ci from bench/node_modules/package-lock.json",
    "system": "a copy of " + ", ".join(SYSTEM_SOURCES) + " (those there are)",
    "wide-data": f"{WIDE_DATA_DIRS:,} directories of varying depth and fan-out, {TWENTY} files "
                 f"of {WIDE_DATA_FILE_SIZE // 1024} KiB in each",
}


@dataclasses.dataclass(frozen=True)
class Contender:
    name: str
    shown: str      # the command, T standing for the tree
    forms: tuple    # the forms it runs on
    may_fail: tuple = ()  # forms where its failure is reported, not an error of the run


CONTENDERS = [
    Contender("kavrin", "kavrin -r -s T", FORMS),
    Contender("one-thread", "kavrin -r -s T (one-thread build)", FORMS),
    Contender("floor", "floor remove T", FORMS),
    # As uid 65534, rm cannot empty a read-only directory: it fails there.
    Contender("rm", "rm -rf T", FORMS, ("readonly",)),
    Contender("chmod+rm", "sh -c 'chmod -R u+w T && rm -rf T'", ("readonly",)),
    Contender("rimraf", "node rimraf T", FORMS, ("readonly",)),
]


def contender_argv(contender, tree, tools):
    """The argv of a contender on the tree (tools: the programs' paths by contender name)."""
    if contender.name in ("kavrin", "one-thread"):
        return [tools[contender.name], "-r", "-s", tree]
    if contender.name == "floor":
        return [tools["floor"], "remove", tree]
    if contender.name == "rm":
        return ["rm", "-rf", tree]
    if contender.name == "chmod+rm":
        quoted = shlex.quote(tree)
        return ["sh", "-c", f"chmod -R u+w {quoted} && rm -rf {quoted}"]
    return [*tools["rimraf"], tree]


def lock_digest(source):
    digest = hashlib.sha256()
    for name in ("package.json", "package-lock.json"):
        with open(os.path.join(source, name), "rb") as f:
            digest.update(f.read() + b"\0")
    return digest.hexdigest()


def npm_install(cache, name, offline):
    """CACHE/name/node_modules, installed with npm ci from bench/name's lock once: a later
    run with the same lock reuses it. offline: only what is installed already, else None."""
    source = os.path.join(BENCH_DIR, name)
    target = os.path.join(cache, name)
    modules = os.path.join(target, "node_modules")
    stamp = os.path.join(target, INSTALLED_STAMP)
    want = lock_digest(source)
    if os.path.isdir(modules) and os.path.isfile(stamp):
        with open(stamp) as f:
            if f.read().strip() == want:
                return modules
    if offline:
        return None
    if not shutil.which("npm"):
        raise BenchFailure(f"npm is needed to install {name} (apt-get install npm)")
    os.makedirs(target, 0o755, exist_ok=True)
    if os.path.exists(stamp):
        os.unlink(stamp)
    for f in ("package.json", "package-lock.json"):
        shutil.copyfile(os.path.join(source, f), os.path.join(target, f))
    progress(f"installing bench/{name} into {target} ({' '.join(NPM_CI)})")
    done = subprocess.run(NPM_CI, cwd=target, capture_output=True, text=True)
    if done.returncode != 0:
        raise BenchFailure(f"npm ci in {target} failed:\n{(done.stdout + done.stderr)[-2000:]}")
    with open(stamp, "w") as f:
        f.write(want + "\n")
    return modules


def rimraf_command(cache, scratch, offline):
    """(argv before the operand, which rimraf it is), run from a copy in the scratch
    directory that the run user can reach; (None, why not) where it is not installed and may
    not be."""
    node = shutil.which("node", path=HOST_ENV["PATH"]) or shutil.which("node")
    if not node:
        return None, "node is not installed"
    modules = npm_install(cache, RIMRAF_LOCK, offline)
    if modules is None:
        return None, f"not installed in {cache} (this run fetches nothing)"
    copy = os.path.join(scratch.logs, "rimraf")
    os.mkdir(copy, 0o755)
    subprocess.run(["cp", "-a", "--", modules, copy], check=True, env=HOST_ENV)
    with open(os.path.join(copy, "node_modules", "rimraf", "package.json")) as f:
        package = json.load(f)
    script = package["bin"] if isinstance(package["bin"], str) else package["bin"]["rimraf"]
    node_version = subprocess.run([node, "--version"], capture_output=True,
                                  text=True).stdout.strip()
    return ([node, os.path.join(copy, "node_modules", "rimraf", script)],
            f"rimraf {package['version']} from npm, its default strategy, on node {node_version}")


def system_sources():
    return [p for pattern in SYSTEM_SOURCES for p in sorted(glob.glob(pattern))
            if os.path.isdir(p) and not os.path.islink(p)]


def set_modes(top, modes):
    """Every directory and regular file under top, top included, gets modes (directories,
    files), or owner write where modes is None. Symbolic links are neither changed nor
    followed."""
    def fix(path, st):
        is_dir = stat.S_ISDIR(st.st_mode)
        want = (modes[0] if is_dir else modes[1]) if modes else (
            stat.S_IMODE(st.st_mode) | stat.S_IWUSR)
        if stat.S_IMODE(st.st_mode) != want:
            os.chmod(path, want)

    fix(top, os.lstat(top))
    stack = [top]
    while stack:
        with os.scandir(stack.pop()) as it:
            for e in it:
                if e.is_dir(follow_symlinks=False):
                    fix(e.path, e.stat(follow_symlinks=False))
                    stack.append(e.path)
                elif e.is_file(follow_symlinks=False):
                    fix(e.path, e.stat(follow_symlinks=False))


def chown_to_run_user(top):
    if privileged():  # -h: a link itself, never what it names
        subprocess.run(["chown", "-R", "-h", f"{run_user()}:{run_group()}", "--", top],
                       check=True, env=HOST_ENV)


def wide_data_shape(kind, scale):
    """Directories of varying depth and fan-out, TWENTY files of WIDE_DATA_FILE_SIZE bytes
    in each."""
    rnd = random.Random(f"kavrin-bench wide-data {scale}")
    dir_count = max(5, round(WIDE_DATA_DIRS * scale))
    parents = wide_dirs(rnd, dir_count)
    taken = [set() for _ in range(dir_count)]
    dir_names = [kind] + [new_name(rnd, taken[parents[d]]) for d in range(1, dir_count)]
    file_dir = [d for d in range(dir_count) for _ in range(TWENTY)]
    file_names = [new_name(rnd, taken[d]) for d in file_dir]
    shape = Shape(kind, dir_names, parents, file_dir, file_names,
                  [WIDE_DATA_FILE_SIZE] * len(file_dir), WRITABLE_MODES)
    shape.index()
    return shape


def prepare_masters(tree, scratch, args, node_modules):
    """SCRATCH/masters/FORM/TREE for both forms, owned by the run user: the writable form
    as copied (with owner write added), the read-only form the same with directories 0555
    and files 0444. Each command gets a cp -a copy of one of them."""
    writable = os.path.join(scratch.masters, "writable")
    readonly = os.path.join(scratch.masters, "readonly")
    for d in (scratch.masters, writable, readonly):
        os.makedirs(d, 0o755, exist_ok=True)
        os.chown(d, run_user(), run_group())  # the generated tree is built by the run user
    top = os.path.join(writable, tree)
    if tree == "wide-data":
        build_tree(wide_data_shape(tree, args.scale), dataclasses.replace(scratch, work=writable))
    else:
        # The originals are only ever read: cp -a makes the copy that is changed.
        sources = [node_modules] if tree == "node-modules" else system_sources()
        if not sources:
            raise BenchFailure(f"none of {', '.join(SYSTEM_SOURCES)} to copy")
        if tree == "node-modules":
            subprocess.run(["cp", "-a", "--", node_modules, top], check=True, env=HOST_ENV)
        else:
            os.mkdir(top, 0o755)
            for source in sources:
                subprocess.run(["cp", "-a", "--", source,
                                os.path.join(top, os.path.basename(source))],
                               check=True, env=HOST_ENV)
        chown_to_run_user(top)
        set_modes(top, None)
    subprocess.run(["cp", "-a", "--", top, os.path.join(readonly, tree)], check=True,
                   env=HOST_ENV)
    set_modes(os.path.join(readonly, tree), READONLY_MODES)
    return describe_dir(top)


def describe_dir(top):
    """(one line about the tree, its entries)."""
    files = dirs = links = data = widest = 0
    stack = [top]
    while stack:
        dirs += 1
        count = 0
        with os.scandir(stack.pop()) as it:
            for e in it:
                count += 1
                if e.is_dir(follow_symlinks=False):
                    stack.append(e.path)
                elif e.is_symlink():
                    links += 1
                else:
                    files += 1
                    data += e.stat(follow_symlinks=False).st_size
        widest = max(widest, count)
    text = (f"{files:,} files ({data / 1048576:.0f} MiB), {dirs:,} directories, "
            f"{links:,} symbolic links, up to {widest:,} entries in one directory")
    return text, files + dirs + links


def entries_under(path):
    return describe_dir(path)[1] if os.path.lexists(path) else 0


def copy_master(scratch, form, tree):
    """A fresh copy of the tree's form in the work directory, made by the run user (so that
    it owns every entry), flushed to the disk."""
    subprocess.run(["cp", "-a", "--", os.path.join(scratch.masters, form, tree),
                    os.path.join(scratch.work, tree)], check=True, env=HOST_ENV,
                   preexec_fn=drop_privileges if privileged() else None)
    if scratch.flush:
        os.sync()


@dataclasses.dataclass
class Contest:
    tree: str
    about: str
    entries: int
    # (form, contender): per round a Measure, or None where it failed or was not run
    runs: dict = dataclasses.field(default_factory=dict)
    failures: dict = dataclasses.field(default_factory=dict)  # (form, contender): what it did
    differences: list = dataclasses.field(default_factory=list)


def contest_side(contest, form, contender, scratch, tools):
    """Runs one contender on a fresh copy of the form; its Measure and standard output, or
    (None, None) where a failure it may have is recorded instead."""
    copy_master(scratch, form, contest.tree)
    argv = contender_argv(contender, contest.tree, tools)
    label = f"{contest.tree} ({form}) / {' '.join(argv)}"
    measure, status, errors = launch_command(argv, scratch, label, scratch.work)
    if status != 0 or errors:
        if form not in contender.may_fail:
            text = errors.decode(errors="replace")[:2000]
            raise BenchFailure(f"{label}: exit status {status}, standard error:\n{text}")
        # Node prints an error as an object: its first line ends in " {".
        first = [line.removesuffix(" {") for line in
                 errors.decode(errors="replace").strip().splitlines()[:1]]
        left = entries_under(os.path.join(scratch.work, contest.tree))
        contest.failures[(form, contender.name)] = (
            f"fails: exit status {status}, {left:,} of {contest.entries:,} entries left"
            + (f"; {first[0][:150]}" if first else ""))
        remove_tree(os.path.join(scratch.work, contest.tree))
        check_work_dir(scratch, False, contest.tree)
        return None, None
    try:
        check_work_dir(scratch, False, contest.tree)
    except BenchFailure as e:
        raise BenchFailure(f"{label}: {e}") from None
    with open(scratch.stdout, "rb") as f:
        return measure, f.read()


def run_real_trees(args, scratch):
    """The contenders on the real trees named; the rounds in which kavrin and the one-thread
    build printed different output. The smoke run (CI) fetches nothing: it uses rimraf only
    where it is installed already."""
    offline = args.smoke
    tools = {"kavrin": args.kavrin, "floor": scratch.floor, "rm": "rm", "chmod+rm": "sh"}
    notes = {}
    if args.one_thread is not None:
        tools["one-thread"] = args.one_thread
    else:
        notes["one-thread"] = "left out: no one-thread build (--one-thread)"
    rimraf, why = rimraf_command(args.cache, scratch, offline)
    if rimraf:
        tools["rimraf"] = rimraf
    notes["rimraf"] = why if rimraf else f"left out: {why}"
    node_modules = None
    if "node-modules" in args.real:
        node_modules = npm_install(args.cache, NODE_MODULES_LOCK, offline)
        if node_modules is None:
            raise BenchFailure(f"node-modules is not installed in {args.cache}, and the smoke "
                               "run fetches nothing")
    contests = [run_contest(t, scratch, args, tools, node_modules) for t in args.real]
    print_contest_report(contests, args, scratch, notes)
    return [d for c in contests for d in c.differences]


def run_contest(tree, scratch, args, tools, node_modules):
    about, entries = prepare_masters(tree, scratch, args, node_modules)
    progress(f"{tree}: {about}")
    contest = Contest(tree, about, entries)
    sides = [(form, c) for form in FORMS for c in CONTENDERS
             if form in c.forms and c.name in tools]
    for run in range(args.runs):
        outputs = {}
        turn = run % len(sides)  # each round starts one side later, as elsewhere
        for form, c in sides[turn:] + sides[:turn]:
            runs = contest.runs.setdefault((form, c.name), [None] * args.runs)
            if (form, c.name) in contest.failures:
                continue  # it failed already: reported, not run again
            m, out = contest_side(contest, form, c, scratch, tools)
            runs[run] = m
            if m is None:
                progress(f"  {form:9} {c.name:10} run {run + 1}/{args.runs} "
                         + contest.failures[(form, c.name)])
                continue
            outputs[(form, c.name)] = out
            progress(f"  {form:9} {c.name:10} run {run + 1}/{args.runs} wall {m.wall:7.3f} s  "
                     f"cpu {m.cpu:7.3f} s  rss {m.rss:7,} KiB")
        for form in FORMS:
            k, t = outputs.get((form, "kavrin")), outputs.get((form, "one-thread"))
            if k is not None and t is not None and k != t:
                text = (f"{tree} ({form}) round {run + 1}: kavrin and the one-thread build "
                        f"printed different output, first at " + first_difference(k, t))
                contest.differences.append(text)
                progress("  " + text)
    for form in FORMS:
        remove_tree(os.path.join(scratch.masters, form, tree))
    return contest


def measured(contest, side):
    return [m for m in contest.runs.get(side, []) if m is not None]


def median_range(values, fmt="{:.3f}"):
    if not values:
        return "-"
    text = fmt.format(statistics.median(values))
    if len(values) > 1:
        text += f" ({fmt.format(min(values))}-{fmt.format(max(values))})"
    return text


def contest_ratio(contest, field, a, b):
    """The median and range of a / b over the rounds in which both sides ran."""
    pairs = zip(contest.runs.get(a, []), contest.runs.get(b, []))
    return spread([ratio(getattr(x, field), getattr(y, field)) for x, y in pairs
                   if x is not None and y is not None])


# The ratios the tables track: (label, field, side, against).
CONTEST_RATIOS = [
    ("kavrin read-only / kavrin writable, wall", "wall", ("readonly", "kavrin"),
     ("writable", "kavrin")),
    ("kavrin read-only / chmod+rm, wall", "wall", ("readonly", "kavrin"),
     ("readonly", "chmod+rm")),
    ("kavrin read-only / chmod+rm, CPU", "cpu", ("readonly", "kavrin"),
     ("readonly", "chmod+rm")),
    ("kavrin writable / rimraf, wall", "wall", ("writable", "kavrin"), ("writable", "rimraf")),
    ("kavrin writable / rm -rf, wall", "wall", ("writable", "kavrin"), ("writable", "rm")),
    ("kavrin writable / rm -rf, CPU", "cpu", ("writable", "kavrin"), ("writable", "rm")),
    *[(f"kavrin / one-thread {form}, {what}", field, (form, "kavrin"), (form, "one-thread"))
      for form in FORMS for field, what in (("wall", "wall"), ("cpu", "CPU"))],
    *[(f"kavrin / floor {form}, CPU", "cpu", (form, "kavrin"), (form, "floor"))
      for form in FORMS],
    ("kavrin / rm -rf writable, peak memory", "rss", ("writable", "kavrin"),
     ("writable", "rm")),
    *[(f"kavrin / one-thread {form}, peak memory", "rss", (form, "kavrin"),
       (form, "one-thread")) for form in FORMS],
]


def print_contest_report(contests, args, scratch, notes):
    for line in host_lines(args, scratch):
        print(line + ("  " if args.markdown else ""))
    print(f"Real trees, {args.runs} round(s): in each round every contender runs once on a "
          "fresh cp -a copy of each form of the tree (writable: as copied, owner write "
          "added; read-only: directories 0555, files 0444), owned by and run as the run "
          "user, sides taken in turn (each round starting one side later). Medians with "
          "their range; ratios: the median of the rounds' ratios and their range.")
    for name, note in notes.items():
        print(f"{name}: {note}")
    print()
    head = ["tree", "form", "contender", "command", "wall s", "CPU s", "peak RSS KiB", "note"]
    rows = []
    for c in contests:
        for form in FORMS:
            for k in CONTENDERS:
                side = (form, k.name)
                if side not in c.runs:
                    continue
                ms = measured(c, side)
                failure = c.failures.get(side)
                rows.append([c.tree, form, k.name, k.shown,
                             median_range([m.wall for m in ms]),
                             median_range([m.cpu for m in ms]),
                             median_range([m.rss for m in ms], "{:,.0f}"), failure or ""])
    print_table(head, rows, args.markdown, left=(0, 1, 2, 3, 7))
    print()
    for c in contests:
        print(f"{c.tree}: {c.about}")
    print()
    head = ["ratio"] + [c.tree for c in contests]
    rows = [[label] + [contest_ratio(c, field, a, b) for c in contests]
            for label, field, a, b in CONTEST_RATIOS]
    rows.append(["kavrin and one-thread printed the same"] + [
        f"DIFFERS in {len(c.differences)}" if c.differences else "yes" for c in contests])
    print_table(head, rows, args.markdown, left=(0,))


# ----------------------------------------------------------------------------------------
# System call counts

def ensure_strace(install):
    if shutil.which("strace"):
        return True
    if not install:
        return False
    if not privileged():
        raise BenchFailure("strace is missing and only root can install it")
    progress("installing strace")
    env = dict(HOST_ENV, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "update", "-qq"], check=True, env=env)
    subprocess.run(["apt-get", "install", "-y", "-qq", "strace"], check=True, env=env)
    return True


# Calls this strace prints by number only; the numbers from 424 on are the same on every
# architecture.
UNNAMED_CALLS = {"syscall_0x1c4": "fchmodat2"}
TRACE_LINE = re.compile(r"^\d+\s+(\w+)\(")
FAILED_CALL = re.compile(r"\) += -1 [A-Z]")
FAILED = "(failed)"  # the count of calls that returned an error, kept beside the calls


def strace_counts(argv, scratch, label, cwd):
    """Runs argv under strace -f; returns ({call: count, FAILED: count}, total).

    Counts the lines of the full trace: strace -c leaves out the calls its table does not
    know (fchmodat2 in strace 6.1), so its summary would undercount."""
    out = os.path.join(scratch.logs, "strace")
    if os.path.exists(out):
        os.unlink(out)
    run_command(["strace", "-f", "-qq", "-e", "signal=none", "-o", out, "--", *argv], scratch,
                label, cwd, traced=True)
    counts = collections.Counter()
    failed = 0
    with open(out, errors="replace") as f:
        for line in f:
            match = TRACE_LINE.match(line)  # "<... name resumed>" lines do not match
            if match:
                name = match.group(1)
                counts[UNNAMED_CALLS.get(name, name)] += 1
            if FAILED_CALL.search(line):
                failed += 1
    total = sum(counts.values())
    counts[FAILED] = failed
    if total == 0:
        raise BenchFailure(f"{label}: strace traced no calls")
    return counts, total


@dataclasses.dataclass
class CallCount:
    tree: str
    entries: int
    levels: int  # directories, the top one included (deep: the levels of its chain)
    pair: Pair
    side: str
    command: str
    counts: dict
    total: int
    empty_counts: dict
    empty_total: int
    empty_entries: int  # entries of the 'empty' run

    @property
    def net_entries(self):
        return self.entries - self.empty_entries


def run_syscalls(args, scratch, trees, pairs):
    results = []
    for tree in trees:
        todo = [p for p in pairs if row_chosen(args, tree, p, COUNTED_MEASURES)]
        if not todo:
            continue
        shape = make_shape(tree, args.scale, sized=not args.smoke)
        sample = sample_of(shape)
        progress(describe_shape(shape))
        for pair in todo:
            for side in SYSCALL_SIDES:
                argv = command_argv(pair, side, shape.kind, args.kavrin, args.stand_in,
                                    scratch.floor)
                label = f"strace {shape.kind} / {pair.name} / {' '.join(argv)}"
                cwd = command_dir(pair, shape, scratch)
                build_tree(shape, scratch)
                counts, total = strace_counts(argv, scratch, label, cwd)
                try:
                    check_outcome(pair, shape, sample, scratch)
                except BenchFailure as e:
                    raise BenchFailure(f"{label}: {e}") from None
                clean_tree(shape, scratch)
                # The operands must match a file, or kavrin is handed the pattern itself.
                one = (shape.file_names[0],) if pair.inside else ()
                build_empty(shape, scratch, one)
                empty_counts, empty_total = strace_counts(argv, scratch, label + " (empty)", cwd)
                if pair.inside:
                    check_outcome(pair, shape, [], scratch)
                else:
                    check_work_dir(scratch, pair.outcome != "gone", shape.kind)
                if pair.outcome != "gone":
                    os.rmdir(os.path.join(scratch.work, shape.kind))
                shown = side_display(pair, side)
                # Under the operands pair, the directory itself stays.
                entries = len(shape.file_names) if pair.inside else shape.entries
                results.append(CallCount(tree, entries, len(shape.dir_names), pair, side, shown,
                                         counts, total, empty_counts, empty_total, len(one)))
                progress(f"  {pair.name:16} {side:6} {total:9,} calls, "
                         f"{empty_total:,} on an empty directory")
    return results


def target_rows_timed(results, trees, pairs):
    """(tree, pair, measure, measured, range, fastest, limit) of each target on the trees and
    pairs chosen; measured None where its row could not be measured."""
    rows = []
    for tree, pair, measure, limit in TARGETS:
        if tree not in trees or pair not in pairs or measure not in TIMED_MEASURES:
            continue
        r = next((r for r in results if r.tree == tree and r.pair.name == pair), None)
        if measure == "output":
            got = None if r is None or not r.one_thread else len(r.differences)
            rows.append((tree, pair, measure, got, None, None, limit))
            continue
        field, against = measure.split("/") if "/" in measure else (measure, "other")
        against = "one-thread" if against == "1-thread" else against
        if r is None or not r.runs.get(against):
            rows.append((tree, pair, measure, None, None, None, limit))
            continue
        ratios = paired_ratios(r, field, against)
        best = ratio(min(getattr(m, field) for m in r.kavrin),
                     min(getattr(m, field) for m in r.runs[against]))
        rows.append((tree, pair, measure, statistics.median(ratios), (min(ratios), max(ratios)),
                     best, limit))
    return rows


def target_rows_counted(counts):
    rows = []
    for tree, pair, measure, limit in TARGETS:
        for c in counts:
            if c.tree == tree and c.pair.name == pair and c.side == "kavrin":
                if measure == "calls":
                    rows.append((tree, pair, "calls per entry", c.total / c.entries, None, None,
                                 limit))
                elif measure == "calls/level":
                    rows.append((tree, pair, "calls per level", c.total / c.levels, None, None,
                                 limit))
    return rows


def print_target_report(rows, markdown):
    print("Against the targets (kavrin / other, kavrin / floor for cpu/floor, kavrin / the "
          "one-thread build for */1-thread: the median of the rounds' ratios, each round running "
          "every side on a tree built alike, and their range; 'output': rounds in which kavrin "
          "and the one-thread build printed different bytes; or kavrin's system calls per entry "
          "or per directory. 'fastest' is the ratio of each side's fastest run, which a loaded "
          "machine disturbs least):")
    print()
    head = ["tree", "pair", "measure", "measured", "range", "fastest", "target", ""]
    table = []
    for t, p, m, got, span, best, limit in rows:
        if got is None:
            table.append([t, p, m, "not run", "", "", f"<= {limit:g}", "MISSED"])
            continue
        number = "{:.0f}" if m == "output" else "{:.2f}"
        table.append([t, p, m, number.format(got),
                      "" if span is None else f"{span[0]:.2f}-{span[1]:.2f}",
                      "" if best is None else f"{best:.2f}",
                      f"<= {number.format(limit)}", "met" if got <= limit else "MISSED"])
    print_table(head, table, markdown, left=(0, 1, 2, 7))


def print_syscall_report(results, args, scratch):
    if args.syscalls:
        for line in host_lines(args, scratch):
            print(line + ("  " if args.markdown else ""))
    print("System calls traced by strace -f (the command and every process it starts). "
          "'empty' is the same command on an empty directory of the same name (operands: "
          "one file in it, for f* to match); per entry 'net' leaves that run and its entries "
          "out. 'failed' counts the calls that returned an error.")
    if args.stand_in:
        print("STAND-IN: kavrin's side ran the other command.")
    print()
    head = ["tree", "pair", "command", "entries", "calls", "empty", "failed", "per entry",
            "per entry net", f"top {args.top} calls, net per entry"]
    rows = []
    for r in results:
        net = {c: n - r.empty_counts.get(c, 0) for c, n in r.counts.items() if c != FAILED}
        net = {c: n for c, n in net.items() if n * 200 >= r.net_entries}  # 0.005 a entry
        top = sorted(net.items(), key=lambda item: (-item[1], item[0]))[:args.top]
        rows.append([r.tree, r.pair.name, r.command, f"{r.entries:,}", f"{r.total:,}",
                     f"{r.empty_total:,}", f"{r.counts[FAILED]:,}", f"{r.total / r.entries:.2f}",
                     f"{(r.total - r.empty_total) / r.net_entries:.2f}",
                     ", ".join(f"{c} {n / r.net_entries:.2f}" for c, n in top)])
    print_table(head, rows, args.markdown, left=(0, 1, 2, len(head) - 1))


# ----------------------------------------------------------------------------------------
# Driver

def parse_args(argv):
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
        usage="%(prog)s [options]")
    parser.add_argument("--trees", help="comma-separated trees (default: all but the real "
                        f"ones, {','.join(REAL_TREES)}; for system call counts: "
                        f"{','.join(SYSCALL_TREES)})")
    parser.add_argument("--pairs", help="comma-separated pairs (default: all)")
    parser.add_argument("--targets", action="store_true", help="only the rows that have a "
                        "target (with --syscalls: the system call targets), then each "
                        "against its target")
    parser.add_argument("--runs", type=int, default=5, help="runs of each command (default 5)")
    parser.add_argument("--kavrin", help="the kavrin binary (default: build/kavrin in the "
                        "project)")
    parser.add_argument("--one-thread", metavar="PATH", help="the one-thread build timed "
                        "beside kavrin wherever kavrin removes trees (default: tests/"
                        "kavrin_reference in --kavrin's directory, where there is one)")
    parser.add_argument("--slow-fs", action="store_true", help="also run the slow trees "
                        f"({', '.join(SLOW_TREES)}) on bench/slowfs.py")
    parser.add_argument("--cache", help="where the real trees' npm packages are installed, "
                        f"once, and reused by later runs (default {DEFAULT_CACHE})")
    parser.add_argument("--scratch", help=f"scratch directory (default {DEFAULT_SCRATCH}; "
                        "with --smoke a fresh one in $TMPDIR or /tmp)")
    parser.add_argument("--scale", type=float, help="size of the trees relative to the "
                        "description above (default 1; 0.1 with --syscalls, 0.01 with --smoke)")
    parser.add_argument("--smoke", action="store_true", help="small trees, one run of each "
                        "pair, then syscall counts if strace is installed")
    parser.add_argument("--syscalls", action="store_true", help="count system calls instead "
                        "of timing")
    parser.add_argument("--top", type=int, default=6, help="calls listed per command in "
                        "the syscall table (default 6)")
    parser.add_argument("--markdown", action="store_true", help="print the tables in Markdown")
    parser.add_argument("--stand-in", action="store_true", help="run the other command on "
                        "kavrin's side too (to try the harness without kavrin)")
    args = parser.parse_args(argv)
    args.argv = list(argv)

    args.trees = split_choice(args.trees, TREES + list(REAL_TREES), "tree") if args.trees else None
    # The real trees run only when named, and apart from the pairs: None where none is named.
    args.real = [t for t in args.trees or () if t in REAL_TREES]
    if args.trees is not None:
        args.trees = [t for t in args.trees if t not in REAL_TREES]
    if args.real and (args.syscalls or args.stand_in or args.trees):
        parser.error(f"{', '.join(args.real)}: timed only, with kavrin itself, in a run of "
                     "their own")
    args.cache = os.path.abspath(args.cache or DEFAULT_CACHE)
    args.pairs = split_choice(args.pairs, list(PAIR_BY_NAME), "pair") if args.pairs else None
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    if args.smoke:
        args.runs = 1
    if args.scale is None:
        args.scale = 0.01 if args.smoke else 0.1 if args.syscalls else 1.0
    if args.scale <= 0:
        parser.error("--scale must be positive")
    if not args.stand_in:
        if args.kavrin is None:
            args.kavrin = os.path.join(os.path.dirname(os.path.dirname(
                os.path.abspath(__file__))), "build", "kavrin")
        args.kavrin = os.path.abspath(args.kavrin)
        if not os.access(args.kavrin, os.X_OK):
            parser.error(f"no kavrin binary at {args.kavrin} (use --kavrin PATH)")
    if args.one_thread is not None:
        args.one_thread = os.path.abspath(args.one_thread)
        if not os.access(args.one_thread, os.X_OK):
            parser.error(f"no one-thread build at {args.one_thread}")
    elif args.kavrin is not None:
        beside = os.path.join(os.path.dirname(args.kavrin), "tests", "kavrin_reference")
        if os.access(beside, os.X_OK):
            args.one_thread = beside
    args.one_thread_shown = args.one_thread
    return args


def split_choice(text, known, what):
    chosen = [w for w in text.split(",") if w]
    for w in chosen:
        if w not in known:
            raise SystemExit(f"unknown {what} {w!r}; choose from {', '.join(known)}")
    return chosen


def run_pairs(args, scratch, slow_fs):
    """The pairs on the generated trees and the copy of /usr/include (or their system call
    counts); the rounds in which kavrin and the one-thread build printed different output."""
    every = TREES if args.targets else None
    timing_trees = args.trees or every or (
        SMOKE_TREES + SMOKE_SLOW_TREES if args.smoke
        else DEFAULT_TREES + (SLOW_TREES if args.slow_fs else []))
    syscall_trees = args.trees or every or (
        SMOKE_SYSCALL_TREES if args.smoke else SYSCALL_TREES)
    pairs = [PAIR_BY_NAME[n] for n in args.pairs] if args.pairs else PAIRS
    trees, measures = ((syscall_trees, COUNTED_MEASURES) if args.syscalls
                       else (timing_trees, TIMED_MEASURES))
    if not any(row_chosen(args, t, p, measures) for p in pairs for t in trees):
        raise BenchFailure("no pair runs on the trees chosen (see the pairs of each tree "
                           "in --help" + (", and the target rows" if args.targets else "")
                           + ")")
    differences = []
    if not args.syscalls:
        if args.targets and args.one_thread is None:
            raise BenchFailure("no one-thread build to hold kavrin against: build it "
                               "(cmake --build build --target kavrin_reference) or name it "
                               "with --one-thread")
        slow = [t for t in timing_trees if TREE_BY_NAME[t].slow
                and any(row_chosen(args, t, p, TIMED_MEASURES) for p in pairs)]
        if slow:
            reason = slow_fs.start()
            if reason and args.smoke:
                print(f"slow file system not mounted ({reason}): {', '.join(slow)} "
                      "skipped")
                timing_trees = [t for t in timing_trees if t not in slow]
            elif reason:
                raise BenchFailure(f"the slow file system cannot be mounted: {reason}")
            else:
                progress(f"slow file system mounted at {slow_fs.mount} "
                         f"({SLOW_DELAY * 1000:g} ms in every operation)")
        results = run_benchmark(args, scratch, timing_trees, pairs, slow_fs)
        slow_fs.stop()
        print_timing_report(results, pairs, args, scratch)
        if args.targets:
            print()
            print_target_report(target_rows_timed(results, timing_trees,
                                                  [p.name for p in pairs]), args.markdown)
        differences = [d for r in results for d in r.differences]
    if args.syscalls or args.smoke:
        if ensure_strace(install=not args.smoke):
            if not args.syscalls:
                print()
            counts = run_syscalls(args, scratch, syscall_trees, pairs)
            if counts:
                print_syscall_report(counts, args, scratch)
            else:
                print("no system calls counted on these trees")
            if args.targets and counts:
                print()
                print_target_report(target_rows_counted(counts), args.markdown)
        else:
            print("\nstrace is not installed: system calls not counted")
    return differences


def interrupted(signum, frame):
    raise KeyboardInterrupt


def main(argv):
    args = parse_args(argv)
    # Ends a run cleanly (commands stopped, scratch trees removed) on SIGINT or SIGTERM,
    # also where a background start left SIGINT ignored.
    signal.signal(signal.SIGINT, interrupted)
    signal.signal(signal.SIGTERM, interrupted)
    raise_open_file_limit()
    if not privileged():
        progress(f"not root: the trees belong to uid {os.geteuid()} and the commands run as "
                 f"that user, not as {NOBODY}")
    try:
        scratch = open_scratch(args.scratch or DEFAULT_SCRATCH, args.smoke and not args.scratch)
        scratch.flush = not args.smoke
    except BenchFailure as e:
        print(f"FAILED: {e}", file=sys.stderr)
        return 1
    slow_fs = SlowFs(scratch)
    try:
        if not args.stand_in:
            args.kavrin = copy_kavrin(scratch, args.kavrin)
            if args.one_thread is not None:
                args.one_thread = copy_kavrin(scratch, args.one_thread, "kavrin-one-thread")
        elif args.one_thread is None:
            args.one_thread = args.one_thread_shown = "stand-in: the other command"
        if args.real:
            differences = run_real_trees(args, scratch)
        else:
            differences = run_pairs(args, scratch, slow_fs)
    except BenchFailure as e:
        print(f"FAILED: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return 130
    finally:
        slow_fs.stop()
        close_scratch(scratch)
    if differences:
        for d in differences:
            print(f"FAILED: {d}", file=sys.stderr)
        return 1
    if args.smoke:
        print("\nsmoke: every command did its job")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
