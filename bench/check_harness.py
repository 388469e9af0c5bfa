#!/usr/bin/env python3
"""Checks that bench.py notices what it must and cleans up after itself.

Usage (as root, like bench.py): check_harness.py KAVRIN

1. A one-thread build that removes the tree but prints other lines than kavrin (rm -rfv
   stands in for it) must end the run with status 1 and name the difference.
2. A run interrupted (SIGINT) while the slow file system is mounted must unmount it and leave
   its scratch directory empty; so must the failing run of 1. Skipped, with a message, where
   the slow file system cannot be mounted.
3. The two forms of a real tree, made from a small tree of mixed modes with symbolic links
   out of it: the read-only form has directories 0555 and files 0444, the writable one owner
   write added and nothing else changed, links kept as links and what they name untouched;
   the copy a command gets belongs to the run user and keeps those modes.
4. The real trees' contenders on a small wide-data tree, offline: rimraf from a stand-in
   installed in a cache of its own (removing with Node's fs.rmSync; skipped where node is
   missing), rm -rf reported as failing on the read-only form, chmod+rm and rimraf
   succeeding on the writable one, and nothing fetched.

Exit status 0 when every check holds, 1 otherwise.
"""

import json
import os
import signal
import stat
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


sys.path.insert(0, HERE)
import bench  # noqa: E402


def slow_fs_usable():
    return bench.SlowFs(bench.Scratch("/", "/", "/", False, -1)).problem()


def modes_under(top):
    """{path below top: (kind, mode, uid, link target)}, links never followed."""
    found = {}
    for d, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(d, name)
            st = os.lstat(path)
            kind = "l" if stat.S_ISLNK(st.st_mode) else "d" if stat.S_ISDIR(st.st_mode) else "f"
            found[os.path.relpath(path, top)] = (kind, stat.S_IMODE(st.st_mode), st.st_uid,
                                                 os.readlink(path) if kind == "l" else None)
    st = os.lstat(top)
    found["."] = ("d", stat.S_IMODE(st.st_mode), st.st_uid, None)
    return found


def check_forms(temp):
    """3: the writable and read-only forms made from a small tree."""
    outside = os.path.join(temp, "outside")
    os.mkdir(outside, 0o750)
    sentinel = os.path.join(outside, "sentinel")
    with open(sentinel, "w") as f:
        f.write("must keep its mode\n")
    os.chmod(sentinel, 0o640)
    source = os.path.join(temp, "source")
    layout = [("d", "", 0o750), ("d", "pkg", 0o555), ("d", "pkg/lib", 0o700),
              ("f", "pkg/index.js", 0o644), ("f", "pkg/lib/run", 0o755),
              ("f", "pkg/lib/locked", 0o400), ("f", "top.json", 0o600)]
    for kind, rel, mode in layout:  # parents first; modes set once everything exists
        path = os.path.join(source, rel)
        if kind == "d":
            os.mkdir(path, 0o700)
        else:
            open(path, "w").close()
    os.symlink(sentinel, os.path.join(source, "pkg", "to-file"))
    os.symlink(outside, os.path.join(source, "to-dir"))
    for kind, rel, mode in reversed(layout):
        os.chmod(os.path.join(source, rel), mode)
    before = modes_under(source)
    outside_before = modes_under(outside)

    root = os.path.join(temp, "scratch")
    os.mkdir(root, 0o755)
    scratch = bench.Scratch(root, os.path.join(root, "work"), os.path.join(root, "logs"), False,
                            -1, flush=False)
    os.mkdir(scratch.work, 0o755)
    os.chown(scratch.work, bench.run_user(), bench.run_group())
    _, entries = bench.prepare_masters("node-modules", scratch, None, source)
    check(entries == len(before), f"the forms count every entry ({entries} of {len(before)})")
    check(modes_under(source) == before and modes_under(outside) == outside_before,
          "the source and what its links name are untouched")
    user = bench.run_user()
    for form, want in (("writable", lambda k, m: m | stat.S_IWUSR),
                       ("readonly", lambda k, m: 0o555 if k == "d" else 0o444)):
        made = modes_under(os.path.join(scratch.masters, form, "node-modules"))
        expected = {rel: (k, m if k == "l" else want(k, m), user, t)
                    for rel, (k, m, _, t) in before.items()}
        made = {rel: v if v[0] != "l" else (v[0], before[rel][1], v[2], v[3])
                for rel, v in made.items()}  # a link's own mode means nothing
        wrong = sorted(set(made.items()) ^ set(expected.items()))
        check(not wrong, f"the {form} form: modes, owner and links as they should be",
              f"differences: {wrong}")
        bench.copy_master(scratch, form, "node-modules")
        copy = modes_under(os.path.join(scratch.work, "node-modules"))
        copy = {rel: v if v[0] != "l" else (v[0], before[rel][1], v[2], v[3])
                for rel, v in copy.items()}
        check(copy == made, f"the {form} copy a command gets belongs to uid {user} and keeps "
              "the modes", f"copy: {sorted(set(copy.items()) ^ set(made.items()))}")
        bench.remove_tree(os.path.join(scratch.work, "node-modules"))
    bench.remove_tree(root)
    bench.remove_tree(source)
    bench.remove_tree(outside)


STAND_IN_RIMRAF = """import { rmSync } from "node:fs";
rmSync(process.argv[2], { recursive: true });
"""


def stand_in_rimraf(cache):
    """A cache where bench.py finds rimraf installed from bench/rimraf's lock: a script that
    removes its operand as rimraf's default strategy does."""
    target = os.path.join(cache, bench.RIMRAF_LOCK)
    package = os.path.join(target, "node_modules", "rimraf")
    os.makedirs(os.path.join(package, "bin"))
    with open(os.path.join(package, "package.json"), "w") as f:
        json.dump({"name": "rimraf", "version": "0.0.0-stand-in",
                   "bin": {"rimraf": "bin/remove.mjs"}}, f)
    with open(os.path.join(package, "bin", "remove.mjs"), "w") as f:
        f.write(STAND_IN_RIMRAF)
    with open(os.path.join(target, bench.INSTALLED_STAMP), "w") as f:
        f.write(bench.lock_digest(os.path.join(HERE, bench.RIMRAF_LOCK)) + "\n")


def check_contenders(kavrin, temp, env):
    """4: the contenders on a small wide-data tree."""
    cache = os.path.join(temp, "cache")
    node = bench.shutil.which("node")
    if node:
        stand_in_rimraf(cache)
    else:
        print("node is not installed: rimraf's command is not checked")
    done = subprocess.run([sys.executable, BENCH, "--smoke", "--kavrin", kavrin, "--trees",
                           "wide-data", "--cache", cache], env=env, capture_output=True,
                          text=True)
    check(done.returncode == 0, f"the contenders run on wide-data (status {done.returncode})",
          done.stderr[-1500:])
    rows = {tuple(line.split()[1:3]): line for line in done.stdout.splitlines()
            if line.startswith("wide-data ")}
    check("fails: exit status 1" in rows.get(("readonly", "rm"), ""),
          "rm -rf is reported as failing on the read-only form", done.stdout[-1500:])
    for side in [("writable", "rm"), ("readonly", "chmod+rm"), ("writable", "kavrin"),
                 ("readonly", "kavrin")] + ([("writable", "rimraf")] if node else []):
        line = rows.get(side, "")
        check(line != "" and "fails" not in line and " - " not in line,
              f"{' '.join(side)}: timed", done.stdout[-1500:])
    if node:
        check("rimraf 0.0.0-stand-in" in done.stdout, "rimraf is the one from the cache")
        check("fails: exit status 1" in rows.get(("readonly", "rimraf"), ""),
              "rimraf's failure on the read-only form is reported", done.stdout[-1500:])
    else:
        check(not os.path.exists(cache), "nothing was installed")
    bench.remove_tree(cache)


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

        check_forms(temp)
        check_contenders(kavrin, temp, env)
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
