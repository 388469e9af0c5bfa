#!/usr/bin/env python3
"""End-to-end tests of kavrin.exe that need a real Windows machine.

Wine follows Unix symbolic links (and deletes their targets), keeps no
read-only attribute on directories, and reports some deletions that did not
happen: symbolic links, junctions, paths longer than 4,096 characters and
read-only directories are tested here, natively, never under Wine.

Usage (on Windows, with Python 3): windows_only_e2e.py KAVRIN.EXE [unittest arguments]
Symbolic links need Developer Mode or an elevated prompt; without either,
the tests that make them are skipped (and say so).
"""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

KAVRIN = None
READONLY = getattr(stat, "FILE_ATTRIBUTE_READONLY", 0x1)
REPARSE_POINT = getattr(stat, "FILE_ATTRIBUTE_REPARSE_POINT", 0x400)


def long_form(path):
    """The \\\\?\\ form, so that Python itself reaches paths of any length."""
    path = os.path.abspath(path)
    return path if path.startswith("\\\\?\\") else "\\\\?\\" + path


def attributes(path):
    return os.stat(long_form(path), follow_symlinks=False).st_file_attributes


def make_file(path, content=b"x", read_only=False):
    with open(long_form(path), "wb") as f:
        f.write(content)
    if read_only:
        os.chmod(long_form(path), stat.S_IREAD)


def set_read_only(path):
    subprocess.run(["attrib", "+R", path], check=True, capture_output=True)


class WindowsCase(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="kavrin-win-")
        self.tree = os.path.join(self.base, "tree")
        self.outside = os.path.join(self.base, "outside")
        os.mkdir(self.tree)
        os.mkdir(self.outside)
        make_file(os.path.join(self.outside, "sentinel"), b"keep me")

    def tearDown(self):
        subprocess.run(["attrib", "-R", "/S", "/D", os.path.join(self.base, "*")], capture_output=True)
        shutil.rmtree(long_form(self.base), ignore_errors=True)

    def kavrin(self, *args):
        r = subprocess.run([KAVRIN] + list(args), cwd=self.tree, capture_output=True, timeout=600)
        self.assertNotIn(b"\r\r", r.stdout)
        return r

    def symlink(self, target, link, directory=False):
        try:
            os.symlink(target, link, target_is_directory=directory)
        except OSError as e:
            self.skipTest("cannot make symbolic links here: %s" % e)

    def assert_outside_untouched(self):
        sentinel = os.path.join(self.outside, "sentinel")
        with open(sentinel, "rb") as f:
            self.assertEqual(f.read(), b"keep me")
        self.assertFalse(attributes(sentinel) & READONLY)
        self.assertFalse(attributes(self.outside) & READONLY)


class Links(WindowsCase):
    def test_links_inside_a_tree_are_removed_and_their_targets_kept(self):
        os.mkdir(os.path.join(self.tree, "d"))
        self.symlink(os.path.join(self.outside, "sentinel"), os.path.join(self.tree, "d", "file_link"))
        self.symlink(self.outside, os.path.join(self.tree, "d", "dir_link"), directory=True)
        subprocess.run(["cmd", "/c", "mklink", "/J", os.path.join(self.tree, "d", "junction"), self.outside],
                       check=True, capture_output=True)
        r = self.kavrin("-r", "-v", "d")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, b"D\\dir_link\r\nD\\file_link\r\nD\\junction\r\nD\r\n")
        self.assertFalse(os.path.lexists(os.path.join(self.tree, "d")))
        self.assert_outside_untouched()

    def test_attribute_changes_skip_links(self):
        self.symlink(os.path.join(self.outside, "sentinel"), os.path.join(self.tree, "file_link"))
        subprocess.run(["cmd", "/c", "mklink", "/J", os.path.join(self.tree, "junction"), self.outside],
                       check=True, capture_output=True)
        r = self.kavrin("-m0", "-v", "file_link", "junction")
        self.assertEqual(r.stdout, b"FILE_LINK\r\nJUNCTION\r\n")
        self.assertFalse(attributes(os.path.join(self.tree, "file_link")) & READONLY)
        self.assertTrue(attributes(os.path.join(self.tree, "junction")) & REPARSE_POINT)
        self.assert_outside_untouched()

    def test_link_operand_is_removed_not_followed(self):
        self.symlink(self.outside, os.path.join(self.tree, "dir_link"), directory=True)
        r = self.kavrin("-r", "-v", "dir_link")
        self.assertEqual(r.stdout, b"DIR_LINK\r\n")
        self.assertFalse(os.path.lexists(os.path.join(self.tree, "dir_link")))
        self.assert_outside_untouched()


def deep_chain(top, total_length):
    """Directories named with 100 characters below top until the path is
    longer than total_length; returns the deepest."""
    path = top
    os.mkdir(long_form(path))
    while len(os.path.abspath(path)) <= total_length:
        path = os.path.join(path, "d" * 100)
        os.mkdir(long_form(path))
    return path


class LongPaths(WindowsCase):
    def test_tree_deeper_than_4096_characters_is_removed(self):
        deepest = deep_chain(os.path.join(self.tree, "top"), 4200)
        make_file(os.path.join(deepest, "bottom"), read_only=True)
        r = self.kavrin("-r", "top")
        self.assertEqual((r.returncode, r.stdout), (0, b"Please wait...\r\n"))
        self.assertFalse(os.path.lexists(long_form(os.path.join(self.tree, "top"))))

    def test_read_only_attribute_is_set_throughout_a_deep_tree(self):
        deepest = deep_chain(os.path.join(self.tree, "top"), 4200)
        make_file(os.path.join(deepest, "bottom"))
        r = self.kavrin("-m0", "top")
        self.assertEqual(r.returncode, 0)
        self.assertTrue(attributes(os.path.join(deepest, "bottom")) & READONLY)
        self.assertTrue(attributes(deepest) & READONLY)
        self.assertTrue(attributes(os.path.join(self.tree, "top")) & READONLY)


class ReadOnlyDirectories(WindowsCase):
    def test_read_only_tree_is_removed_completely(self):
        d = os.path.join(self.tree, "ro")
        os.makedirs(os.path.join(d, "sub"))
        make_file(os.path.join(d, "f"), read_only=True)
        make_file(os.path.join(d, "sub", "g"), read_only=True)
        set_read_only(os.path.join(d, "sub"))
        set_read_only(d)
        r = self.kavrin("-r", "-v", "ro")
        self.assertEqual(r.stdout, b"RO\\f\r\nRO\\sub\\g\r\nRO\\sub\r\nRO\r\n")
        self.assertFalse(os.path.lexists(d))

    def test_directories_get_and_lose_the_attribute(self):
        d = os.path.join(self.tree, "d")
        os.makedirs(os.path.join(d, "sub"))
        self.kavrin("-m0", "d")
        self.assertTrue(attributes(d) & READONLY)
        self.assertTrue(attributes(os.path.join(d, "sub")) & READONLY)
        self.kavrin("d")
        self.assertFalse(attributes(d) & READONLY)
        self.assertFalse(attributes(os.path.join(d, "sub")) & READONLY)


def main():
    global KAVRIN
    if sys.platform != "win32":
        sys.exit("windows_only_e2e.py needs a real Windows machine (not Wine, which follows links)")
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    KAVRIN = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)


if __name__ == "__main__":
    main()
