#!/usr/bin/env bash
# Builds the fuzz targets (clang 16, libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) into
# build-fuzz/, makes their seed corpora and runs every target for the given number of seconds
# (default 30). Fails when any target finds a crash, a leak, a timeout or runs out of memory; the
# input that did it is left in build-fuzz/findings/. Once fixed, it goes into
# fuzz/regressions/<target>/ under a name that says what the fault was, and is run first. The
# corpus each run grows is kept in build-fuzz/corpus/<target> and reused by the next run.
# usage: scripts/fuzz.sh [seconds] [target...]   (FUZZ_JOBS: targets run at once, default 4;
#        FUZZ_RUNS: a fixed number of inputs from a fixed seed instead of seconds)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
build=${FUZZ_BUILD_DIR:-build-fuzz}
jobs=${FUZZ_JOBS:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}

CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DCORVEXIA_FUZZ=ON -DCORVEXIA_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"
bash scripts/fuzz-seeds.sh "$build" "$build/seeds" >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for t in "$build"/fuzz/fuzz_*; do targets+=("$(basename "$t")"); done
fi
mkdir -p "$build/findings" "$build/logs"

run_one() {
  local t=$1
  mkdir -p "$build/corpus/$t"
  # Inputs of faults found before (fuzz/regressions/<target>/, named after the fault) run first.
  if [ -d "fuzz/regressions/$t" ] && ! "$build/fuzz/$t" fuzz/regressions/"$t"/* >"$build/logs/$t.log" 2>&1; then
    echo "fuzz: $t: REGRESSION (log: $build/logs/$t.log)"
    grep -E -m1 -A25 'ERROR: |runtime error|property violated' "$build/logs/$t.log" || tail -30 "$build/logs/$t.log"
    return 1
  fi
  # Leaks, timeouts (a hang: 60 s for one input, the decoders' own stall limit) and memory beyond 2 GB are findings too.
  if "$build/fuzz/$t" $budget -timeout=60 -rss_limit_mb=2048 -malloc_limit_mb=1024 \
       -max_len=262144 -print_final_stats=1 -artifact_prefix="$build/findings/$t-" \
       "$build/corpus/$t" "$build/seeds/$t" >"$build/logs/$t.log" 2>&1; then
    echo "fuzz: $t: ok ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/logs/$t.log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz: $t: FINDING (log: $build/logs/$t.log)"
    grep -E -m1 -A25 'ERROR: |runtime error|property violated|==ERROR' "$build/logs/$t.log" || tail -30 "$build/logs/$t.log"
    return 1
  fi
}
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-16/bin/llvm-symbolizer}
# FUZZ_RUNS=N runs each target for N inputs from a fixed seed instead of for a time, so that a
# run (CI's) is repeatable: it fails only when the code changed, never by chance.
if [ -n "${FUZZ_RUNS:-}" ]; then
  budget="-seed=1 -runs=$FUZZ_RUNS"
else
  budget="-max_total_time=$seconds"
fi
export -f run_one
export build seconds budget
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {}
