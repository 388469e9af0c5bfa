#!/usr/bin/env bash
# Builds the fuzz targets with clang (build-fuzz) and runs each for SECONDS on a
# scratch copy of its seed corpus, so that nothing generated lands in fuzz/corpus.
# Fails if any target finds a crash, a sanitizer report or a broken property;
# the input that did it is kept in build-fuzz/fuzz-findings/TARGET/.
#
#   bash fuzz/run.sh SECONDS
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:?usage: fuzz/run.sh SECONDS}
targets=(options_fuzz words_fuzz dos_path_fuzz text_input_fuzz)

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DKAVRIN_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build-fuzz -j2 --target "${targets[@]}"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kavrin-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

failed=()
for target in "${targets[@]}"; do
  echo "== $target: $seconds s"
  cp -r "fuzz/corpus/$target" "$scratch/$target"
  findings="build-fuzz/fuzz-findings/$target"
  mkdir -p "$findings"
  log="$scratch/$target.log"
  status=0
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "build-fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$scratch/$target" >"$log" 2>&1 || status=$?
  # The last status line carries the coverage ("cov:") and the speed.
  grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$log" || true
  if [ "$status" -ne 0 ]; then
    echo "!! $target failed (status $status); input kept in $findings/"
    tail -n 60 "$log"
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found problems in: ${failed[*]}"
  exit 1
fi
echo "fuzzing: no findings"
