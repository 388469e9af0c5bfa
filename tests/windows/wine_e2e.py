#!/usr/bin/env python3
"""End-to-end tests of kavrin.exe under Wine, checked from the Linux side.

Every case builds its trees here, runs the Windows program under Wine (as
uid 65534 when we are root) and looks at the real files afterwards: Wine
may say a deletion succeeded that did not happen. Most cases also run the
Linux kavrin on an identical tree and require the same status, the same
output bytes and the same final tree, since both builds must behave alike.

No tree handed to kavrin.exe holds a symbolic link: Wine follows them and
deletes their targets. Links, very long paths and read-only directories are
tested by windows_only_e2e.py, on a real Windows machine only.

Usage: wine_e2e.py --kavrin-exe EXE --linux-kavrin PROGRAM --wine-run SCRIPT
                   --wine-dir DIR [unittest arguments]
"""
import argparse
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

from runnable_copies import runnable_copies

ARGS = None
NOBODY = 65534

USAGE = (b"usage: kavrin [ op ] [ files | directories ]\r\n"
         b"\r\n"
         b"op:\t-r\t  remove files and directories\r\n"
         b"\t-m<mode>  change modes\r\n"
         b"\t-v\t  verbosely\r\n"
         b"\t-s\t  silent errors\r\n"
         b"\t-f<fname> read names from a file\r\n")


def crlf(text):
    return text.replace(b"\n", b"\r\n")


def missing(name):
    return name + b": No such file or directory\n"


def privileged():
    return os.geteuid() == 0


class Tree:
    """A temporary directory owned by uid 65534 (when we are root)."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="kavrin-wine-")
        os.chmod(self.root, 0o755)
        self._own(self.root)

    def _own(self, path):
        if privileged():
            os.lchown(path, NOBODY, NOBODY)

    def path(self, rel):
        return os.path.join(self.root, rel)

    def mkdir(self, rel, mode=0o755):
        parent = os.path.dirname(rel)
        if parent and not os.path.isdir(self.path(parent)):
            self.mkdir(parent)
        if not os.path.isdir(self.path(rel)):
            os.mkdir(self.path(rel))
        os.chmod(self.path(rel), mode)
        self._own(self.path(rel))

    def file(self, rel, content=b"", mode=0o644):
        parent = os.path.dirname(rel)
        if parent and not os.path.isdir(self.path(parent)):
            self.mkdir(parent)
        with open(self.path(rel), "wb") as f:
            f.write(content)
        os.chmod(self.path(rel), mode)
        self._own(self.path(rel))

    def chmod(self, rel, mode):
        os.chmod(self.path(rel), mode)

    def exists(self, rel):
        return os.path.lexists(self.path(rel))

    def mode(self, rel):
        return stat.S_IMODE(os.lstat(self.path(rel)).st_mode)

    def state(self):
        """Every entry below the root, sorted: a file with its permission bits,
        a directory with a trailing "/" (Wine gives directories no read-only
        attribute, so their modes say nothing about kavrin.exe)."""
        lines = []
        for here, dirs, files in os.walk(self.root):
            for name in dirs + files:
                full = os.path.join(here, name)
                rel = os.path.relpath(full, self.root).encode()
                if stat.S_ISDIR(os.lstat(full).st_mode):
                    lines.append(rel + b"/")
                else:
                    lines.append(rel + b" %04o" % stat.S_IMODE(os.lstat(full).st_mode))
        return b"\n".join(sorted(lines))

    def links(self):
        found = []
        for here, dirs, files in os.walk(self.root):
            found += [os.path.join(here, n) for n in dirs + files if os.path.islink(os.path.join(here, n))]
        return found

    def close(self):
        if privileged():
            shutil.rmtree(self.root)
            return
        for here, dirs, _ in os.walk(self.root):
            for d in dirs:
                os.chmod(os.path.join(here, d), 0o755)
        shutil.rmtree(self.root)


class Result:
    def __init__(self, completed):
        self.status = completed.returncode
        self.out = completed.stdout
        self.err = completed.stderr


def windows_argv0():
    """kavrin.exe's first argument under Wine: its path on drive Z:."""
    return b"Z:" + os.path.abspath(ARGS.kavrin_exe).encode().replace(b"/", b"\\")


def run_windows(args, tree, stdin=b""):
    links = tree.links()
    assert not links, "a tree for Wine must hold no symbolic link: %s" % links
    command = [ARGS.wine_run, ARGS.wine_dir, ARGS.kavrin_exe] + list(args)
    return Result(subprocess.run(command, cwd=tree.root, input=stdin, capture_output=True, timeout=600))


def run_linux(args, tree, stdin=b""):
    drop = dict(user=NOBODY, group=NOBODY, extra_groups=[]) if privileged() else {}
    return Result(subprocess.run(["kavrin"] + list(args), executable=ARGS.linux_kavrin, cwd=tree.root,
                                 input=stdin, capture_output=True, timeout=600, **drop))


class WineCase(unittest.TestCase):
    def setUp(self):
        self.trees = []

    def tearDown(self):
        for tree in self.trees:
            tree.close()

    def tree(self, build=None):
        t = Tree()
        self.trees.append(t)
        if build:
            build(t)
        return t

    def windows(self, args, tree, stdin=b""):
        r = run_windows(args, tree, stdin)
        # Text mode is the program's own: a C library's on top would double the CR.
        self.assertNotIn(b"\r\r", r.out)
        self.assertNotIn(b"\r\r", r.err)
        return r

    def same_as_linux(self, args, build, stdin=b""):
        """Runs both builds on identical trees; everything must agree. Returns
        the Windows result and tree for further checks."""
        w, l = self.tree(build), self.tree(build)
        self.assertEqual(w.state(), l.state())
        rw = self.windows(args, w, stdin)
        rl = run_linux(args, l, stdin)
        self.assertEqual(rw.status, rl.status)
        self.assertEqual(rw.out, rl.out)
        # The diagnostics name the program as its first argument spells it.
        self.assertEqual(rw.err.replace(windows_argv0(), b"kavrin"), rl.err)
        self.assertEqual(w.state(), l.state())
        return rw, w


# Read-only files here have no write permission at all: Wine gives a file the
# read-only attribute only then, where Linux kavrin looks at the owner's alone.
def small_fixture(t):
    t.file("-", b"dash", 0o444)
    t.file("keep", b"keep", 0o444)
    t.file("old/f", b"f", 0o444)
    t.file("old/sub/g", b"g", 0o644)


SMALL_STATE = b"- 0444\nkeep 0444\nold/\nold/f 0444\nold/sub/\nold/sub/g 0644"


class UsageAndDiagnostics(WineCase):
    def test_no_operands_announce_the_run_and_change_nothing(self):
        r, t = self.same_as_linux([], small_fixture)
        self.assertEqual((r.status, r.out, r.err), (0, b"Please wait...\r\n", b""))
        self.assertEqual(t.state(), SMALL_STATE)

    def test_usage_errors_print_diagnostic_and_usage_and_touch_nothing(self):
        for args, letter, message in [
                (["-x"], b"x", b"illegal option"),
                (["-vx", "keep"], b"x", b"illegal option"),
                (["-r", "-q", "keep"], b"q", b"illegal option"),
                (["-m"], b"m", b"option requires an argument"),
                (["-r", "-f"], b"f", b"option requires an argument")]:
            with self.subTest(args=args):
                r, t = self.same_as_linux(args, small_fixture)
                self.assertEqual(r.status, 1)
                self.assertEqual(r.out, b"")
                self.assertEqual(r.err, windows_argv0() + b": " + message + b" -- " + letter + b"\r\n" + USAGE)
                self.assertEqual(t.state(), SMALL_STATE)

    def test_options_and_operands_on_a_tree(self):
        for args in [["-v", "keep"], ["-r", "-v", "old"], ["-r", "-v", "old/sub"], ["-m0", "old"],
                     ["-r", "-m0", "-v", "keep"], ["-m0", "-r", "-v", "keep"], ["-v", "keep", "-r"],
                     ["-v", "--", "-r", "keep"], ["-r", "-v", "-"], ["-s", "nothere", "keep"],
                     ["-r", "-v", "old\\"], ["-v", "OLD\\SUB\\G", "Keep"]]:
            with self.subTest(args=args):
                self.same_as_linux(args, small_fixture)

    def test_removal_of_a_tree_prints_dos_paths_with_crlf(self):
        r, t = self.same_as_linux(["-r", "-v", "old"], small_fixture)
        self.assertEqual(r.out, b"OLD\\f\r\nOLD\\sub\\g\r\nOLD\\sub\r\nOLD\r\n")
        self.assertEqual(t.state(), b"- 0444\nkeep 0444")


def listing_fixture(t):
    names = ["b", "B2", "a", "_u", "Zed", ".dot", "caf\u00e9", "~x", "a b", "10", "9", "A"]
    for name in names:
        t.file("top/" + name, name.encode(), 0o644)
    t.file("top/sub/z", b"", 0o644)
    t.file("top/sub/Y", b"", 0o644)
    t.file("top/.hidden/x", b"", 0o644)


class ListingOrder(WineCase):
    def test_entries_come_depth_first_in_bytewise_order(self):
        r, _ = self.same_as_linux(["-v", "-m0", "top"], listing_fixture)
        lines = r.out.split(b"\r\n")[:-1]
        top_level = [l for l in lines if l.count(b"\\") == 1]
        self.assertEqual(top_level, sorted(top_level))
        self.assertEqual(lines[-1], b"TOP")
        self.assertEqual(lines[:3], [b"TOP\\.dot", b"TOP\\.hidden\\x", b"TOP\\.hidden"])
        self.assertIn(b"TOP\\caf\xc3\xa9", lines)


class NamesAsFound(WineCase):
    def test_entries_are_worked_on_by_the_exact_names_the_search_found(self):
        # Windows drops a trailing dot or space from a path it is given:
        # inside a tree, "x." must still be "x." and not "x".
        def build(t):
            for name in ("x", "x.", "y ", "y"):
                t.file("t/" + name, b"", 0o644)
        r, t = self.same_as_linux(["-m0", "-v", "t"], build)
        self.assertEqual(r.out, b"T\\x\r\nT\\x.\r\nT\\y\r\nT\\y \r\nT\r\n")
        self.assertEqual(t.state(), b"t/\nt/x 0444\nt/x. 0444\nt/y  0444\nt/y 0444")
        r, t = self.same_as_linux(["-r", "t"], build)
        self.assertFalse(t.exists("t"))


def thousand_files(t):
    # 1,000 files in ten directories and a nested one: every third read-only,
    # every fifth hidden (Wine gives dot files the hidden attribute).
    for i in range(1000):
        d = "big/d%d" % (i % 10) + ("/deeper" if i % 7 == 0 else "")
        name = (".h%d" if i % 5 == 0 else "f%d") % i
        t.file(d + "/" + name, b"x" * (i % 3), 0o444 if i % 3 == 0 else 0o644)


class Removal(WineCase):
    def test_thousand_files_with_read_only_and_hidden_ones_are_removed_as_on_linux(self):
        r, t = self.same_as_linux(["-r", "-v", "big"], thousand_files)
        self.assertEqual(r.status, 0)
        self.assertEqual(r.out.count(b"\r\n"), 1000 + 10 + 10 + 1)  # files, d*, d*/deeper, big
        self.assertEqual(r.out.split(b"\r\n")[-2], b"BIG")
        self.assertFalse(t.exists("big"))

    def test_read_only_file_operand_is_removed(self):
        def build(t):
            t.file("ro.txt", b"x", 0o444)
            t.file("keep", b"k", 0o444)
        r, t = self.same_as_linux(["-r", "ro.txt"], build)
        self.assertEqual(r.out, b"Please wait...\r\n")
        self.assertEqual(t.state(), b"keep 0444")


def modes_fixture(t):
    for mode in (0o644, 0o444, 0o400, 0o600, 0o666, 0o640):
        t.file("m/f%o" % mode, b"", mode)
        t.file("m/.h%o" % mode, b"", mode)
    t.file("m/in/g", b"", 0o664)


class Attributes(WineCase):
    def test_setting_then_clearing_read_only_agrees_with_linux(self):
        w, l = self.tree(modes_fixture), self.tree(modes_fixture)
        for args in (["-m0", "-v", "m"], ["-v", "m"], ["-m0x80", "m/f444"], ["-m", "0", "m/f644", "m/in"]):
            with self.subTest(args=args):
                rw, rl = self.windows(args, w), run_linux(args, l)
                self.assertEqual((rw.status, rw.out, rw.err), (rl.status, rl.out, rl.err))
                self.assertEqual(w.state(), l.state())

    def test_mode_zero_sets_read_only_on_files_and_clearing_adds_owner_write(self):
        t = self.tree(modes_fixture)
        self.windows(["-m0", "m"], t)
        self.assertEqual(t.mode("m/f644"), 0o444)
        self.assertEqual(t.mode("m/.h666"), 0o444)
        self.windows(["m"], t)
        self.assertEqual(t.mode("m/f644"), 0o644)
        self.assertEqual(t.mode("m/f400"), 0o600)
        self.assertEqual(t.mode("m/in/g"), 0o644)


class NamesFiles(WineCase):
    CASES = [
        ("CR LF lines", b"n1\r\nn2  keep\r\n\r\n# n3\r\nold\r\n"),
        ("Ctrl-Z ends the file", b"n1\r\nkeep\x1an2\r\nold\r\n"),
        ("lone CR stays in its word", b"n1\rkeep\r\nn2\n"),
        ("last line without newline", b"n1\nkeep"),
        ("words keep their case and slashes", b"Keep old/SUB\n"),
    ]

    def test_names_file(self):
        for what, content in self.CASES:
            with self.subTest(what):
                def build(t):
                    small_fixture(t)
                    t.file("list", content)
                self.same_as_linux(["-r", "-v", "-f", "list"], build)

    def test_names_from_standard_input(self):
        for what, content in self.CASES:
            with self.subTest(what):
                self.same_as_linux(["-r", "-v", "-f", "-", "zz"], small_fixture, stdin=content)

    def test_crlf_and_ctrl_z_exactly(self):
        r, t = self.same_as_linux(["-v", "-f", "-"], small_fixture, stdin=b"n1 keep\r\n# n2\r\nn3\x1an4\r\n")
        self.assertEqual(r.out, crlf(missing(b"n1") + b"keep\n" + missing(b"n3")))
        self.assertEqual(t.mode("keep"), 0o644)

    def test_unopenable_names_file_ends_the_run_with_status_one(self):
        for args in (["-f", "absent", "nothere", "keep"], ["-s", "-f", "absent"], ["-f", "old"]):
            with self.subTest(args=args):
                r, _ = self.same_as_linux(args, small_fixture)
                self.assertEqual(r.status, 1)


class MissingPathsWildcardsDrives(WineCase):
    def test_names_that_name_nothing(self):
        def build(t):
            small_fixture(t)
            t.file("x.bak", b"x", 0o444)
        args = ["-r", "nothere", "*.bak", "x.ba?", "x.bak\\", "old\\nothere", "nothere\\x", "Q:\\x", "q:", ""]
        r, t = self.same_as_linux(args, build)
        self.assertEqual(r.out, crlf(b"Please wait...\n" + missing(b"NOTHERE") + missing(b"*.BAK") +
                                     missing(b"X.BA?") + missing(b"X.BAK\\") + missing(b"OLD\\NOTHERE") +
                                     missing(b"NOTHERE\\X") + missing(b"Q:\\X") + missing(b"Q:") +
                                     missing(b"")[2:]))
        self.assertTrue(t.exists("x.bak"))

    def test_drive_and_root_paths_reach_the_file_on_windows(self):
        # Wine's drive Z: is the Linux root. Linux has no drives: there the
        # same operand names nothing.
        t = self.tree(small_fixture)
        on_z = "Z:" + t.path("keep").replace("/", "\\")
        from_root = t.path("-").replace("/", "\\")
        r = self.windows(["-v", on_z, from_root], t)
        self.assertEqual(r.out, crlf(on_z.upper().encode() + b"\n" + from_root.upper().encode() + b"\n"))
        self.assertEqual(t.mode("keep"), 0o644)
        self.assertEqual(t.mode("-"), 0o644)


def utf8_fixture(t):
    for name in ("\u00e9t\u00e9.txt", "\u65e5\u672c", "smile \U0001F600", "Stra\u00dfe"):
        t.file("u/" + name, name.encode(), 0o444)
    t.file("u/\u00e9t\u00e9.dir/\u00e0", b"", 0o644)
    t.file("\u00e9.txt", b"", 0o644)
    t.file("list", "u/\u65e5\u672c \u00e9.txt\r\n".encode())


class Utf8Names(WineCase):
    def test_utf8_operands_names_and_entries(self):
        r, t = self.same_as_linux(["-r", "-v", "-f", "list", "u/smile \U0001F600", "u/\u00e9t\u00e9.dir"],
                                  utf8_fixture)
        self.assertIn("U\\\u00e9T\u00e9.DIR\\\u00e0\r\n".encode(), r.out)
        self.assertIn("U\\SMILE \U0001F600\r\n".encode(), r.out)
        self.assertEqual(t.state(), "list 0644\nu/\nu/Stra\u00dfe 0444\nu/\u00e9t\u00e9.txt 0444".encode())

    def test_utf8_tree_is_removed_whole(self):
        r, t = self.same_as_linux(["-r", "-v", "u"], utf8_fixture)
        self.assertFalse(t.exists("u"))
        self.assertIn("U\\\u65e5\u672c\r\n".encode(), r.out)


class ManyOperands(WineCase):
    def test_thousand_operands_are_each_dealt_with_once_in_order(self):
        def build(t):
            for i in range(0, 1000, 2):
                t.file("f%d" % i, b"", 0o444 if i % 4 == 0 else 0o644)
        args = ["-r", "-v"] + ["f%d" % i for i in range(1000)]
        r, t = self.same_as_linux(args, build)
        expected = b"".join(b"F%d\n" % i if i % 2 == 0 else missing(b"F%d" % i) for i in range(1000))
        self.assertEqual(r.out, crlf(expected))
        self.assertEqual(t.state(), b"")


class TypedSpelling(WineCase):
    def test_the_spelling_typed_is_the_name_meant(self):
        # Two names equal but for case cannot both exist on Windows, but Wine
        # shows the Linux directory as it is: the one typed is removed.
        def build(t):
            t.file("README", b"upper")
            t.file("readme", b"lower")
        t = self.tree(build)
        r = self.windows(["-r", "-v", "readme"], t)
        self.assertEqual(r.out, b"README\r\n")
        self.assertEqual(t.state(), b"README 0644")


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kavrin-exe", required=True)
    parser.add_argument("--linux-kavrin", required=True)
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--wine-dir", required=True)
    ARGS, rest = parser.parse_known_args()
    for name in ("kavrin_exe", "linux_kavrin", "wine_run", "wine_dir"):
        setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    # Both programs run as uid 65534 when we are root: from copies it can reach.
    with runnable_copies(ARGS.kavrin_exe, ARGS.linux_kavrin) as (ARGS.kavrin_exe, ARGS.linux_kavrin):
        unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
