#!/usr/bin/env python3
"""kavrin.exe under Wine against the Linux kavrin, on random trees.

Each case follows from its seed alone: a tree, a command line and maybe names
on standard input or in a names file. The tree is built twice, in sibling
directories; kavrin.exe runs on one under Wine, the Linux kavrin on the other,
both as uid/gid 65534 (Wine's prefix belongs to that user when we are root,
see wine-run.sh) from inside the tree with relative operands. Both must give
the same standard output and standard error bytes (CR LF on both), the same
exit status and the same final tree.

Only what Wine shows a Windows program as it is goes into the trees:
  - no symbolic links (Wine follows them and deletes their targets; every
    copy is checked for one before kavrin.exe sees it), no fifos, sockets or
    devices (no Windows file is one);
  - files whose owner may read them (Wine cannot open any other to read its
    attributes) and whose write bits are all set or all clear with the
    owner's (Wine's read-only attribute is "no write bit at all", Linux
    kavrin's is "no owner write bit");
  - directories the owner may read, search and write: Wine has no read-only
    directories (a Windows program cannot enter or change one it may not
    write, where Linux kavrin opens it up for the removal);
  - names Windows can spell: valid UTF-8, none of \\ ? * : < > | " and no
    control bytes (Wine shows such a name under another one);
  - no two directories in one directory whose names differ only in case, and
    no operand spelt in another case where such twins are: Wine's case-blind
    lookup takes whichever the host lists first, Linux kavrin the bytewise
    first;
  - everything owned by 65534: whose a file is has no Windows counterpart.
Typed spellings (operands, names-file words) follow Win32 rules on Windows,
so none ends a component in a dot or space (win32_typable), mixes "/" and
"\\" (spelled) or changes the case of a letter outside ASCII.

Expected differences, each allowed only where its reason holds: a report
for removing the current directory (as_on_linux), and in the final tree
directories left writable by a run that sets the read-only attribute and
the other names of a file removed under -r (expected_difference).

  --seed N      first seed (default 1, or $KAVRIN_WINE_DIFF_SEED); alone, one case
  --trees N     how many cases, seeds N, N+1, ... (default 300, or
                $KAVRIN_WINE_DIFF_TREES)
  --keep        keep the copies of a case that differs
  --show        print every case, its outputs and its trees

Run by hand, start a Wine server first (wine-run.sh DIR --start): a server
for each case costs seconds.
"""
import argparse
import collections
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

from runnable_copies import runnable_copies

NOBODY = 65534
DEFAULT_TREES = 300
MASK = (1 << 64) - 1


class Random:
    """splitmix64, the differential test's generator: a seed gives the same
    case on every Python."""

    def __init__(self, seed):
        self.state = seed & MASK

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)

    def below(self, n):
        return self.next() % n

    def percent(self, p):
        return self.below(100) < p

    def pick(self, seq):
        return seq[self.below(len(seq))]


PLAIN = ["a", "b", "c", "d1", "e.txt", "data", "Sub", "lib", "x.y.z", "z", "Mixed", "a b", "READ.ME", "n0",
         "-", "-r", "#x", "1"]
# Equal but for case; only files are made of them.
TWINS = [["Foo", "foo", "FOO"], ["readme", "README", "ReadMe"], ["x", "X"], ["\u00e9t\u00e9", "\u00e9T\u00e9"]]
DOTS = [".hidden", ".h", "..x", "...", ".a.b", "._", "x.", "y ", " lead"]
UNICODE = ["caf\u00e9", "\u00e9t\u00e9", "\u65e5\u672c", "Stra\u00dfe", "\u00c9T\u00c9", "smile \U0001F600", "\u00e0"]

# Repeats make a value likelier.
FILE_MODES = [0o644, 0o644, 0o644, 0o444, 0o444, 0o444, 0o600, 0o400, 0o755, 0o555, 0o664, 0o666, 0o640,
              0o440, 0o604, 0o404, 0o4755, 0o700, 0o500]
DIR_MODES = [0o755, 0o755, 0o755, 0o700, 0o775, 0o777, 0o711, 0o750, 0o2755]
DEEPEST = 3

# The mode texts of -m: strtol with base 0, only bit 0x80 matters to Windows.
# Each with whether it sets the read-only attribute (bit 0x80 clear).
MODE_TEXTS = [("0", True), ("0", True), ("0x80", False), ("0x80", False), ("0200", False), ("128", False),
              ("-1", False), ("0x7f", True), ("0XFF7F", True), ("0x180", False), ("abc", True), (" 0x80", False),
              ("+0200", False), ("0x80junk", False), ("-0200", False), ("0377", False), ("077", True)]


# Only ASCII letters have case for Linux kavrin; Windows folds every letter,
# so no spelling may change the case of another ("À" finds "à" only there).
def ascii_upper(text):
    return "".join(chr(ord(c) - 32) if "a" <= c <= "z" else c for c in text)


def ascii_lower(text):
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in text)


def win32_typable(path):
    """Whether kavrin.exe reads this spelling as the Linux build does. A
    typed path is a Win32 path: a component's trailing dots and spaces are
    dropped ("y " names "y", "..." names the directory it is in). Such
    entries are still reached by the walk, which keeps the names it found."""
    return not any(part.endswith((".", " ")) for part in path.split("/"))


class Case:
    def __init__(self, seed):
        self.seed = seed
        self.rng = Random(seed)
        self.dirs = [""]  # relative to t
        self.files = []
        self.entries = []
        self.twinned = set()  # entries with a case twin beside them
        # (kind, path, mode or target) relative to t: "d" a directory, "m" its
        # mode (set once its entries exist), "f" a file, "l" another name of one.
        self.build = []
        self.args = []
        self.stdin = b""
        self.names_file = None  # bytes, written beside t
        self.fill("", 0)
        self.operands()

    def fill(self, parent, depth):
        rng = self.rng
        count = 2 + rng.below(7) if depth == 0 else rng.below(6)
        names = []
        while len(names) < count:
            r = rng.below(100)
            if r < 14:
                group = rng.pick(TWINS)
                chosen = group[:2 + rng.below(len(group) - 1)]
            elif r < 26:
                chosen = [rng.pick(DOTS)]
            elif r < 38:
                chosen = [rng.pick(UNICODE)]
            else:
                chosen = [rng.pick(PLAIN)]
            names += [name for name in chosen if name not in names]
        folded = {}
        for name in names:
            folded.setdefault(name.lower(), []).append(name)
        for name in names:
            rel = name if not parent else parent + "/" + name
            self.entries.append(rel)
            alone = len(folded[name.lower()]) == 1
            if not alone:
                self.twinned.add(rel)
            if alone and depth < DEEPEST and rng.percent(30):
                self.build.append(("d", rel, 0))
                self.dirs.append(rel)
                self.fill(rel, depth + 1)
                self.build.append(("m", rel, rng.pick(DIR_MODES)))
            elif self.files and rng.percent(10):
                # Another name of a file made before: its mode is that file's.
                self.build.append(("l", rel, rng.pick(self.files)))
                self.files.append(rel)
            else:
                self.build.append(("f", rel, rng.pick(FILE_MODES)))
                self.files.append(rel)

    def spelled(self, path):
        """As a user might type it: a component in another case where that
        finds the same entry, either separator, "./" or ".\\" before, a
        separator doubled or trailing."""
        rng = self.rng
        text = "." if rng.percent(8) else ""
        sep = "/" if rng.percent(60) else "\\"
        # One separator throughout: Linux kavrin reads a spelling that holds
        # a "/" as a host path, where "\" is part of a name ("a/b\c" is
        # the file "b\c" in "a"); Windows takes both as separators.
        text += sep if text else ""
        parts = path.split("/")
        for i, part in enumerate(parts):
            prefix = "/".join(parts[:i + 1])
            how = rng.below(100)
            if prefix not in self.twinned and part not in (".", ".."):
                if how < 15:
                    part = ascii_upper(part)
                elif how < 30:
                    part = ascii_lower(part)
                elif how < 40:
                    part = "".join(ascii_upper(c) if rng.percent(50) else ascii_lower(c) for c in part)
            text += part
            if i + 1 < len(parts):
                text += sep
                if rng.percent(5):
                    text += sep
        if rng.percent(8):
            text += sep
        return text

    def any_operand(self):
        rng = self.rng
        r = rng.below(100)
        typable = [e for e in self.entries if win32_typable(e)]
        top = [e for e in typable if "/" not in e]
        dirs = [d for d in self.dirs[1:] if win32_typable(d)]
        if r < 30 and top:
            return rng.pick(top)
        if r < 55 and typable:
            return rng.pick(typable)
        if r < 70 and dirs:
            return rng.pick(dirs)
        if r < 92:
            return rng.pick(["missing", "no/such", "Sub/missing", "FOO2", "*", "a?", "*.*", "Q:", "c:x"])
        return "."

    def add(self, into):
        rng = self.rng
        operand = self.any_operand()
        into.append(operand)
        # A directory and something inside it, in either order.
        if operand in self.dirs and rng.percent(30):
            below = [e for e in self.entries if e.startswith(operand + "/") and win32_typable(e)]
            if below:
                into.append(rng.pick(below))
                if rng.percent(50):
                    into[-1], into[-2] = into[-2], into[-1]
        # Given again: the same name may find another file now, or none.
        while rng.percent(25):
            into.append(into[rng.below(len(into))])

    def operands(self):
        rng = self.rng
        ops = ["-r", "-r", "-r", "-m", "-m", "-m", ""]
        flags = ["", "", "-v", "-v", "-s", "-vs"]
        op, flag = rng.pick(ops), rng.pick(flags)
        words = []
        self.removes = op == "-r"
        self.sets_read_only = False
        if op == "-m":
            mode, self.sets_read_only = rng.pick(MODE_TEXTS)
            words += ["-m", mode] if rng.percent(30) else ["-m" + mode]
        elif op:
            words.append(op)
        if flag:
            words.insert(0 if rng.percent(50) else len(words), flag)  # never between -m and its mode
        if op == "-r" and flag and rng.percent(30):
            words = ["-r" + flag[1:]]  # letters grouped
        self.args = words
        source = rng.below(100)
        if source < 15:
            self.args += ["-f", "-"] if rng.percent(50) else ["-f-"]
        elif source < 30:
            spelling = rng.pick(["../names", "..\\names", "..\\NAMES"])
            self.args += ["-f", spelling] if rng.percent(50) else ["-f" + spelling]
        from_names = source < 30
        on_stdin = source < 15
        chosen = []
        count = rng.below(3) if from_names else 1 + rng.below(4)
        while len(chosen) < count:
            self.add(chosen)
        spellings = [self.spelled(c) for c in chosen]
        # Options end at "--" or at the first operand, which must then not
        # look like one ("-r" is a name here).
        if rng.percent(10) or (spellings and spellings[0].startswith("-") and spellings[0] != "-"):
            self.args.append("--")
        self.args += spellings
        if not from_names:
            return
        words = []
        count = 1 + rng.below(5)
        while len(words) < count:
            self.add(words)
        newline = "\r\n" if rng.percent(40) else "\n"
        text, on_line = "", 0
        for w in words:
            if on_line == 0 and rng.percent(15):
                text += "# " + w + newline
            text += self.spelled(w)
            on_line += 1
            if on_line < 3 and rng.percent(40):
                text += " " if rng.percent(50) else "\t"
            else:
                text += newline
                on_line = 0
        if rng.percent(20) and text.endswith("\n"):
            text = text[:-len(newline)]
        data = text.encode()
        if rng.percent(5):
            data += b"\x1a" + self.spelled(rng.pick(self.entries)).encode() + b"\n"  # never read
        if on_stdin:
            self.stdin = data
        else:
            self.names_file = data

    def describe(self):
        lines = ["seed %d" % self.seed, "command: kavrin %s" % " ".join(repr(a) for a in self.args)]
        if self.stdin:
            lines.append("standard input: %r" % self.stdin)
        if self.names_file is not None:
            lines.append("names file: %r" % self.names_file)
        return "\n".join(lines)


def own(path):
    if os.geteuid() == 0:
        os.lchown(path, NOBODY, NOBODY)


def build(case, top):
    """The copy: top/t, the tree, and top/names, the names file if any."""
    os.mkdir(top, 0o755)
    own(top)
    t = os.path.join(top, "t")
    os.mkdir(t, 0o755)
    own(t)
    late = []
    for kind, rel, mode in case.build:
        path = os.path.join(t, rel)
        if kind == "d":
            os.mkdir(path, 0o700)
            own(path)
        elif kind == "m":
            late.append((path, mode))
        elif kind == "l":
            os.link(os.path.join(t, mode), path)
        else:
            with open(path, "wb") as f:
                f.write(rel.encode())
            own(path)
            os.chmod(path, mode)
    for path, mode in reversed(late):  # deepest first, while the parents are open
        os.chmod(path, mode)
    if case.names_file is not None:
        names = os.path.join(top, "names")
        with open(names, "wb") as f:
            f.write(case.names_file)
        own(names)
        os.chmod(names, 0o644)
    return t


def state(top):
    """Every entry below top, sorted bytewise: (path, permission bits, link
    count), a directory's path ending in "/" and its link count 0 (it
    counts subdirectories, which the paths show)."""
    entries = []
    for here, dirs, files in os.walk(top):
        for name in dirs + files:
            full = os.path.join(here, name)
            st = os.lstat(full)
            rel = os.path.relpath(full, top).encode("utf-8", "surrogateescape")
            if stat.S_ISDIR(st.st_mode):
                entries.append((rel + b"/", stat.S_IMODE(st.st_mode), 0))
            else:
                entries.append((rel, stat.S_IMODE(st.st_mode), st.st_nlink))
    return sorted(entries)


def lines(tree):
    return "\n    ".join("%s %04o%s" % (path.decode("utf-8", "replace"), mode, " links=%d" % links if links else "")
                          for path, mode, links in tree) or "(empty)"


def expected_difference(case, before, windows, linux):
    """Why the final trees may differ where they do, or None if they may not.
    Both must hold the same paths; an entry may differ only so:
      - a directory, in a run that sets the read-only attribute: Linux
        kavrin takes its write bits away, Wine has no read-only directories;
      - a file under -r whose other name was removed meanwhile: on Windows
        the walk's cleared read-only attribute is the file's and stays
        cleared on the name that is left, where Linux kavrin clears it only
        when a delete fails (nothing here fails)."""
    if [e[0] for e in windows] != [e[0] for e in linux]:
        return None
    was = {path: (mode, links) for path, mode, links in before}
    reasons = []
    for (path, w_mode, w_links), (_, l_mode, l_links) in zip(windows, linux):
        if (w_mode, w_links) == (l_mode, l_links):
            continue
        if path.endswith(b"/") and case.sets_read_only and path in was and \
                w_mode == was[path][0] and l_mode == w_mode & ~0o222:
            reasons.append("read-only directory")
        elif not path.endswith(b"/") and case.removes and path in was and w_links == l_links < was[path][1] and \
                w_mode == l_mode | 0o200 and not l_mode & 0o200:
            reasons.append("hard link")
        else:
            return None
    return reasons


def assert_no_link(top):
    for here, dirs, files in os.walk(top):
        for name in dirs + files:
            full = os.path.join(here, name)
            mode = os.lstat(full).st_mode
            if not (stat.S_ISDIR(mode) or stat.S_ISREG(mode)):
                raise AssertionError("a tree for Wine may hold only files and directories: %s" % full)


def remove(top):
    for here, dirs, _ in os.walk(top):
        for d in dirs:
            os.chmod(os.path.join(here, d), 0o700)
    shutil.rmtree(top)


CURRENT_DIRECTORY_REPORT = re.compile(rb"^(\.(?:[\\/]+\.)*[\\/]*): Permission denied\r$", re.M)


def as_on_linux(stdout):
    """kavrin.exe's output with its one expected difference undone. Windows
    removes no directory that a process has for its current one and says
    "access denied"; Linux says EINVAL for rmdir("."). Only a report for a
    path made of "." components alone is read so."""
    return CURRENT_DIRECTORY_REPORT.sub(rb"\1: Invalid argument\r", stdout)


class Runner:
    def __init__(self, args):
        self.args = args
        self.wine_retries = 0
        self.expected = collections.Counter()  # expected differences seen, by kind
        self.argv0 = b"Z:" + args.kavrin_exe.encode().replace(b"/", b"\\")

    def windows(self, case, t):
        assert_no_link(os.path.dirname(t))
        command = [self.args.wine_run, self.args.wine_dir, self.args.kavrin_exe] + case.args
        return subprocess.run(command, cwd=t, input=case.stdin, capture_output=True, timeout=120)

    def linux(self, case, t):
        drop = dict(user=NOBODY, group=NOBODY, extra_groups=[]) if os.geteuid() == 0 else {}
        return subprocess.run(["kavrin"] + case.args, executable=self.args.linux_kavrin, cwd=t, input=case.stdin,
                              capture_output=True, timeout=120, **drop)


def show(label, result, tree):
    return "%s: status %d\n  stdout %r\n  stderr %r\n  tree:\n    %s" % (
        label, result.returncode, result.stdout, result.stderr, lines(tree))


# A loaded machine now and then makes Wine itself fail to start a program.
WINE_ATTEMPTS = 3


def wine_never_ran(result, top, before):
    """Status 1 without a byte of output on a tree left as it was: kavrin.exe
    ends with status 1 only after printing (a usage text, a names file it
    cannot open, no memory), so that was Wine failing to start it."""
    return result.returncode == 1 and not result.stdout and not result.stderr and state(top) == before


def run_case(runner, case, work, keep, show_any, show_failure):
    top = tempfile.mkdtemp(prefix="case-%d-" % case.seed, dir=work)
    os.chmod(top, 0o755)
    failed = False
    try:
        lt = build(case, os.path.join(top, "l"))
        before = state(os.path.join(top, "l"))
        for attempt in range(WINE_ATTEMPTS):
            wt = build(case, os.path.join(top, "w"))
            if state(os.path.join(top, "w")) != before:
                raise AssertionError("the two copies differ before the run")
            rw = runner.windows(case, wt)
            if not wine_never_ran(rw, os.path.join(top, "w"), before) or attempt + 1 == WINE_ATTEMPTS:
                break
            runner.wine_retries += 1
            print("seed %d: Wine did not run kavrin.exe (status %d, no output, tree untouched); again" % (
                case.seed, rw.returncode), flush=True)
            remove(os.path.join(top, "w"))
        rl = runner.linux(case, lt)
        after_w, after_l = state(os.path.join(top, "w")), state(os.path.join(top, "l"))
        # The diagnostics name the program by its first argument.
        err_w = rw.stderr.replace(runner.argv0, b"kavrin")
        differs = [what for what, a, b in [("exit status", rw.returncode, rl.returncode),
                                          ("standard output", as_on_linux(rw.stdout), rl.stdout),
                                          ("standard error", err_w, rl.stderr)] if a != b]
        if after_w != after_l:
            reasons = expected_difference(case, before, after_w, after_l)
            if reasons is None:
                differs.append("final tree")
            else:
                runner.expected.update(reasons)
        if b"\r\r" in rw.stdout + rw.stderr:
            differs.append("CR CR LF from kavrin.exe")
        failed = bool(differs)
        if (failed and show_failure) or show_any:
            text = [("DIFFERS (%s)\n" % ", ".join(differs)) if failed else "", case.describe(),
                    "tree before:\n    " + lines(before),
                    show("kavrin.exe under Wine", rw, after_w), show("Linux kavrin", rl, after_l)]
            if failed and keep:
                text.append("copies kept in " + top)
            print("\n".join(text) + "\n", flush=True)
    finally:
        if not (failed and keep):
            remove(top)
    return not failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kavrin-exe", required=True)
    parser.add_argument("--linux-kavrin", required=True)
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--wine-dir", required=True)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--trees", type=int, default=None)
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--show", action="store_true")
    args = parser.parse_args()
    # A seed given alone is one case to replay.
    seed_given = args.seed is not None or bool(os.environ.get("KAVRIN_WINE_DIFF_SEED"))
    if args.seed is None:
        args.seed = int(os.environ.get("KAVRIN_WINE_DIFF_SEED") or "1", 0)
    if args.trees is None:
        args.trees = int(os.environ.get("KAVRIN_WINE_DIFF_TREES") or str(1 if seed_given else DEFAULT_TREES), 0)
    for name in ("kavrin_exe", "linux_kavrin", "wine_run", "wine_dir"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    # Wine adds write bits as the umask allows when it clears the read-only
    # attribute: with 022 that is owner write alone, as on Linux.
    os.umask(0o022)
    # Ended from outside (ctest's timeout, ^C): the copies are removed first.
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda n, _: sys.exit(128 + n))
    # Both programs run as uid 65534 when we are root: from copies it can reach.
    with runnable_copies(args.kavrin_exe, args.linux_kavrin) as (args.kavrin_exe, args.linux_kavrin):
        return run_trees(args, Runner(args))


def run_trees(args, runner):
    """Every tree of the run, one after another; 0 when both builds agreed on each."""
    work = tempfile.mkdtemp(prefix="kavrin-wine-diff-")
    os.chmod(work, 0o755)
    failures, shown, start = [], 0, time.monotonic()
    try:
        for seed in range(args.seed, args.seed + args.trees):
            case = Case(seed)
            try:
                same = run_case(runner, case, work, args.keep and shown < 3, args.show, shown < 3)
            except (OSError, AssertionError, subprocess.SubprocessError) as error:
                print("seed %d: %s\n%s\n" % (seed, error, case.describe()), flush=True)
                same = False
            if not same:
                failures.append(seed)
                shown += 1
    finally:
        if not os.listdir(work) or not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    elapsed = time.monotonic() - start
    print("%d trees (seeds %d to %d) in %.1f s, %.3f s a tree; %d differ%s; Wine started again %d times; "
          "expected differences in final trees: %s" % (
              args.trees, args.seed, args.seed + args.trees - 1, elapsed, elapsed / max(args.trees, 1),
              len(failures), (": seeds " + " ".join(map(str, failures))) if failures else "", runner.wine_retries,
              ", ".join("%s %d" % kv for kv in sorted(runner.expected.items())) or "none"))
    if failures:
        print("replay one: --seed N --show, or KAVRIN_WINE_DIFF_SEED=N in ctest's environment")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
