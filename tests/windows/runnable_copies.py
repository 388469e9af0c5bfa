"""Copies of the programs under test that uid 65534 can run: the build tree
may lie in a directory that user cannot reach (a clone in a private one)."""
import contextlib
import os
import shutil
import tempfile


@contextlib.contextmanager
def runnable_copies(*programs):
    """Copies each program, by its own name, into a new directory of the
    temporary directory that anyone may enter; yields the copies' paths in
    the same order, and removes them all at the end."""
    names = [os.path.basename(p) for p in programs]
    assert len(set(names)) == len(names), "two programs of one name: %s" % names
    where = tempfile.mkdtemp(prefix="kavrin-bin-")
    try:
        os.chmod(where, 0o755)
        copies = []
        for program, name in zip(programs, names):
            copy = os.path.join(where, name)
            shutil.copyfile(program, copy)
            os.chmod(copy, 0o755)
            copies.append(copy)
        yield copies
    finally:
        shutil.rmtree(where)
