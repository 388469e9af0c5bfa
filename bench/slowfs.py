#!/usr/bin/env python3
"""A slow file system: every operation on MOUNTPOINT is done on BACKING, after a delay.

Usage (as root): slowfs.py [--delay SECONDS] [--ready FILE] BACKING MOUNTPOINT

Mounts a passthrough FUSE file system (python3-fusepy) at MOUNTPOINT that sleeps DELAY
(default 0.001) before each operation it is asked for, the way a file server far away
answers: a program that keeps several requests in flight waits less than one that asks one
thing at a time. Requests are served by several threads (the delay does not hold the
interpreter's lock), so requests in flight overlap as they would on a server.

Mounted with allow_other and default_permissions: any user may use it, and the kernel checks
permissions against the owners and modes stored in BACKING, so that uid 65534 sees exactly
what it would see there. New entries belong to the user who made them.

Runs in the foreground until the file system is unmounted (fusermount3 -u or umount
MOUNTPOINT), or until the process that started it ends: then it unmounts itself, so that a
benchmark killed outright leaves no mount behind. With --ready FILE it writes "mounted" to
FILE once the mount is in place.
"""

import argparse
import errno
import os
import stat
import subprocess
import sys
import threading
import time

try:
    import fusepy as fuse  # Debian's python3-fusepy
except ImportError:
    import fuse  # the same module as pip installs it

FuseOSError = fuse.FuseOSError


def unmount(mountpoint):
    for argv in (["fusermount3", "-u", "-z", mountpoint], ["fusermount", "-u", "-z", mountpoint],
                 ["umount", "-l", mountpoint]):
        try:
            if subprocess.run(argv, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0:
                return
        except FileNotFoundError:
            continue


def is_mounted(mountpoint):
    with open("/proc/self/mounts") as mounts:
        return any(line.split()[1] == mountpoint for line in mounts)


class SlowPassthrough(fuse.Operations):
    use_ns = True

    def __init__(self, backing, delay):
        self.backing = backing
        self.delay = delay

    def __call__(self, op, *args):
        if op not in ("init", "destroy"):
            time.sleep(self.delay)
        if not hasattr(self, op):
            raise FuseOSError(errno.ENOSYS)
        try:
            return getattr(self, op)(*args)
        except OSError as e:
            raise FuseOSError(e.errno) from None

    def real(self, path):
        # The kernel hands absolute paths within the mount, never holding "..".
        return self.backing + path

    def give_to_caller(self, path):
        uid, gid, _ = fuse.fuse_get_context()
        os.chown(path, uid, gid, follow_symlinks=False)

    # Status and listing

    def getattr(self, path, fh=None):
        # By name even when a handle is given: a directory's handle here is no descriptor.
        st = os.lstat(self.real(path))
        attrs = {k: getattr(st, k) for k in (
            "st_mode", "st_nlink", "st_uid", "st_gid", "st_size", "st_blocks")}
        attrs.update(st_atime=st.st_atime_ns, st_mtime=st.st_mtime_ns, st_ctime=st.st_ctime_ns)
        return attrs

    def access(self, path, amode):
        if not os.access(self.real(path), amode, follow_symlinks=False):
            raise FuseOSError(errno.EACCES)

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self.real(path))

    def readlink(self, path):
        return os.readlink(self.real(path))

    def statfs(self, path):
        sv = os.statvfs(self.real(path))
        return {k: getattr(sv, k) for k in (
            "f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail", "f_ffree", "f_files",
            "f_flag", "f_frsize", "f_namemax")}

    # Changes

    def chmod(self, path, mode):
        os.chmod(self.real(path), stat.S_IMODE(mode), follow_symlinks=False)

    def chown(self, path, uid, gid):
        os.chown(self.real(path), uid, gid, follow_symlinks=False)

    def utimens(self, path, times=None):
        os.utime(self.real(path), ns=times, follow_symlinks=False)

    def truncate(self, path, length, fh=None):
        if fh is None:
            os.truncate(self.real(path), length)
        else:
            os.ftruncate(fh, length)

    def mkdir(self, path, mode):
        real = self.real(path)
        os.mkdir(real, mode)
        self.give_to_caller(real)

    def rmdir(self, path):
        os.rmdir(self.real(path))

    def unlink(self, path):
        os.unlink(self.real(path))

    def rename(self, old, new):
        os.rename(self.real(old), self.real(new))

    # File contents

    def create(self, path, mode, fi=None):
        real = self.real(path)
        fd = os.open(real, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, mode)
        self.give_to_caller(real)
        return fd

    def open(self, path, flags):
        return os.open(self.real(path), flags | os.O_NOFOLLOW)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        return os.pwrite(fh, data, offset)

    def flush(self, path, fh):
        return 0

    def fsync(self, path, datasync, fh):
        if datasync:
            os.fdatasync(fh)
        else:
            os.fsync(fh)

    def release(self, path, fh):
        os.close(fh)


def watch_parent(parent, mountpoint):
    """Unmounts once the process that started this one has gone (its children are then
    handed to another process)."""
    while os.getppid() == parent:
        time.sleep(0.2)
    unmount(mountpoint)


def watch_mount(mountpoint, ready):
    while not is_mounted(mountpoint):
        time.sleep(0.01)
    with open(ready, "w") as out:
        out.write("mounted\n")


def main(argv):
    if argv == ["--check"]:  # whether this interpreter has fusepy: the import above did it
        return 0
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--delay", type=float, default=0.001,
                        help="seconds slept before each operation (default 0.001)")
    parser.add_argument("--ready", help="file to write 'mounted' to once mounted")
    parser.add_argument("backing")
    parser.add_argument("mountpoint")
    args = parser.parse_args(argv)
    backing = os.path.realpath(args.backing)
    mountpoint = os.path.realpath(args.mountpoint)
    if not os.path.isdir(backing) or not os.path.isdir(mountpoint):
        parser.error("BACKING and MOUNTPOINT must be directories")
    threading.Thread(target=watch_parent, args=(os.getppid(), mountpoint), daemon=True).start()
    if args.ready:
        threading.Thread(target=watch_mount, args=(mountpoint, args.ready), daemon=True).start()
    fuse.FUSE(SlowPassthrough(backing, args.delay), mountpoint, foreground=True,
              nothreads=False, allow_other=True, default_permissions=True,
              # An entry removed while a program holds it open is gone at once, as on a
              # local disk, not renamed to a hidden name that keeps its directory busy.
              hard_remove=True,
              fsname="kavrin-slowfs", subtype="slowfs")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
