#!/usr/bin/env bash
# Which lines of src/ the unit tests run: builds them with gcc's coverage
# counts in a build directory of its own (default build-cov), runs each unit
# test program once, whole, and prints for each source file under src/ the
# lines executed, the lines gcov counts as executable, and the percentage,
# the POSIX platform's files first. A file built into several libraries (the
# platform as shipped, the reference, the eager one) counts a line as
# executed if any of them ran it.
#   bash tests/coverage.sh [build directory]
# CMAKE_BUILD_PARALLEL_LEVEL=N sets the build's jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
build=${1:-build-cov}
programs=(platform_tests platform_reference_tests platform_eager_tests support_tests tree_tests cmd_tests)

command -v gcov >/dev/null || { echo "coverage.sh: gcov not found" >&2; exit 1; }
# gcov reads only what the compiler of the same version wrote: gcc's own.
cmake -S . -B "$build" -G Ninja -DBUILD_TESTING=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
  -DCMAKE_C_FLAGS="--coverage -O0" -DCMAKE_CXX_FLAGS="--coverage -O0 -DKAVRIN_COVERAGE=1" \
  -DCMAKE_EXE_LINKER_FLAGS=--coverage -DCMAKE_SHARED_LINKER_FLAGS=--coverage >/dev/null
cmake --build "$build" --target "${programs[@]}"
build=$(cd "$build" && pwd)

# Counts of one pass only: none from an earlier run or from the listing of
# the tests at build time.
find "$build" -name '*.gcda' -delete
# The counts are written under a directory of their own, open to all: tests
# about permissions run the services in a child as uid 65534, which writes
# its counts too, and may not reach the build directory (a clone in a
# private directory). They are moved beside the objects afterwards.
counts=$(mktemp -d)
trap 'rm -rf "$counts"' EXIT
chmod 777 "$counts"
failed=()
for program in "${programs[@]}"; do
  echo "-- $program"
  if ! (umask 000 && GCOV_PREFIX=$counts "$build/tests/$program" --gtest_brief=1); then
    failed+=("$program")
  fi
done
if [ -d "$counts$build" ]; then
  cp -R "$counts$build/." "$build/"
fi

# gcov's line counts of every object, read as JSON and merged per source file.
objects=$(mktemp)
trap 'rm -rf "$counts" "$objects"' EXIT
find "$build" -name '*.gcno' -print0 >"$objects"
python3 - "$source_dir" "$build" "$objects" <<'PY'
import gzip, json, os, subprocess, sys

source_dir, build, objects = sys.argv[1:4]
src = os.path.join(os.path.realpath(source_dir), "src") + os.sep
executable = {}  # path -> {line: executed}
with open(objects, "rb") as f:
    notes = [n.decode() for n in f.read().split(b"\0") if n]
by_dir = {}
for note in notes:
    by_dir.setdefault(os.path.dirname(note), []).append(os.path.basename(note))
for directory, names in sorted(by_dir.items()):
    # -j -t: gcov's JSON, one document a line, on its standard output.
    out = subprocess.run(["gcov", "-j", "-t"] + sorted(names), cwd=directory, check=True,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    for document in out.splitlines():
        if not document.strip():
            continue
        data = json.loads(document)
        cwd = data.get("current_working_directory", directory)
        for entry in data["files"]:
            path = os.path.realpath(os.path.join(cwd, entry["file"]))
            # (An object of a source since removed stays in the build tree.)
            if not path.startswith(src) or not os.path.exists(path):
                continue
            lines = executable.setdefault(os.path.relpath(path, source_dir), {})
            for line in entry["lines"]:
                number = line["line_number"]
                lines[number] = lines.get(number, False) or line["count"] > 0

def order(path):
    return (not path.startswith("src/platform/posix/"), path)

width = max(len(p) for p in executable) if executable else 10
total_run = total = 0
print()
print(f"{'file':<{width}}  {'executed':>8} / {'lines':<6} {'%':>7}")
for path in sorted(executable, key=order):
    lines = executable[path]
    run = sum(lines.values())
    total_run += run
    total += len(lines)
    if not lines:
        print(f"{path:<{width}}  {run:>8} / {len(lines):<6} {'-':>7}")
        continue
    print(f"{path:<{width}}  {run:>8} / {len(lines):<6} {100.0 * run / len(lines):>6.2f}%")
if total:
    print(f"{'all':<{width}}  {total_run:>8} / {total:<6} {100.0 * total_run / total:>6.2f}%")
# Sources of this host's build that no unit test program is made of (the
# program's entry point, the process start): the end-to-end tests run them.
left = []
for root, dirs, files in os.walk(src):
    dirs[:] = sorted(d for d in dirs if d != "windows")
    for name in files:
        path = os.path.relpath(os.path.join(root, name), source_dir)
        if name.endswith((".cpp", ".c")) and path not in executable:
            left.append(path)
if left:
    print("not in any unit test program: " + ", ".join(sorted(left, key=order)))
PY

if [ ${#failed[@]} -gt 0 ]; then
  echo "coverage.sh: tests failed in ${failed[*]}" >&2
  exit 1
fi
