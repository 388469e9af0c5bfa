#!/usr/bin/env python3
"""Checks that bench.py notices what it must and cleans up after itself.

Usage (as root, like bench.py): check_harness.py KAVRIN

1. A one-thread build that removes the tree but prints other lines than kavrin (rm -rfv
   stands in for it) must end the run with status 1 and name the difference.
2. A run interrupted (SIGINT) while the slow file system is mounted must unmount it and leave
   its scratch directory empty; so must the failing run of 1. Skipped, with a message, where
   the slow file system cannot be mounted.

Exit status 0 when every check holds, 1 otherwise.
"""

import os
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
BENCH = os.path.join(HERE, "bench.py")
failures = []


def check(condition, what, detail=""):
    print(("ok: " if condition else "FAILED: ") + what)
    if not condition:
        failures.append(what)
        if detail:
            print(detail)


def mounts_under(path):
    with open("/proc/self/mounts") as mounts:
        return [line.split()[1] for line in mounts if line.split()[1].startswith(path + "/")]


def slow_fs_usable():
    sys.path.insert(0, HERE)
    import bench
    return bench.SlowFs(bench.Scratch("/", "/", "/", False, -1)).problem()


def bench_argv(kavrin, one_thread, trees, pairs):
    return [sys.executable, BENCH, "--smoke", "--kavrin", kavrin, "--one-thread", one_thread,
            "--trees", trees, "--pairs", pairs]


def main(argv):
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    kavrin = os.path.abspath(argv[0])
    reason = slow_fs_usable()
    if reason:
        print(f"slow file system not usable here ({reason}): only the flat tree is checked")
    trees = "flat" if reason else "flat,slow-small"
    with tempfile.TemporaryDirectory(prefix="kavrin-bench-check-") as temp:
        os.chmod(temp, 0o755)
        env = dict(os.environ, TMPDIR=temp)

        # 1. Prints what rm -rfv prints: "removed 'flat/...'" where kavrin prints "flat\...".
        unlike = os.path.join(temp, "unlike-one-thread")
        with open(unlike, "w") as out:
            out.write('#!/bin/sh\n# called as: unlike -v -r T\nexec rm -rfv -- "$3"\n')
        os.chmod(unlike, 0o755)
        done = subprocess.run(bench_argv(kavrin, unlike, trees, "verbose-remove"), env=env,
                              capture_output=True, text=True)
        check(done.returncode == 1, f"a different output fails the run (status {done.returncode})",
              done.stderr[-800:])
        check("printed different output" in done.stderr and "flat / verbose-remove" in done.stderr,
              "the difference is named", done.stderr[-800:])
        check("DIFFERS in 1 of 1" in done.stdout, "the table shows the difference",
              done.stdout[-800:])
        os.unlink(unlike)
        check(not mounts_under(temp), "nothing left mounted after the failed run")
        check(os.listdir(temp) == [], f"nothing left in the temporary directory: "
                                      f"{os.listdir(temp)}")

        # 2. Interrupted once the slow file system is up.
        if not reason:
            run = subprocess.Popen(bench_argv(kavrin, kavrin, "slow-small", "remove"), env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            seen = []
            for line in run.stderr:
                seen.append(line)
                if line.startswith("slow file system mounted"):
                    check(bool(mounts_under(temp)), "the slow file system is mounted")
                    run.send_signal(signal.SIGINT)
                    break
            seen += run.stderr.readlines()
            status = run.wait()
            check(status == 130, f"an interrupted run ends with status 130 ({status})",
                  "".join(seen)[-800:])
            check(not mounts_under(temp), "nothing left mounted after the interrupted run")
            check(os.listdir(temp) == [], f"nothing left in the temporary directory: "
                                          f"{os.listdir(temp)}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
