#!/usr/bin/env bash
# Interrupts in-place extractions at random instants with kill -9 and with pauses, reruns each
# time, and checks that the output equals a reference extraction, with nothing lost, no work files
# left and the archive and its state files gone. Not run in CI.
#
#   scripts/inplace_kill_loop.sh [KILLS=50] [BUILD=build] [WORK=/tmp/corvexia-kill-loop]
#
# Needs the benchmark programs: cmake -S . -B build -G Ninja -DCORVEXIA_BUILD_BENCH=ON
set -euo pipefail
kills=${1:-50}
build=${2:-build}
work=${3:-/tmp/corvexia-kill-loop}
driver="$(cd "$build" && pwd)/bench/inplace_bench"
[ -x "$driver" ] || { echo "missing $driver (configure with -DCORVEXIA_BUILD_BENCH=ON)" >&2; exit 2; }

rm -rf "$work"
mkdir -p "$work/src"
cd "$work"
# 400 files of 1 KiB to 2 MiB in 8 folders, half of them compressible.
for i in $(seq 1 400); do
  d="src/d$((i % 8))"
  mkdir -p "$d"
  size=$(( (i * 7919) % 2097152 + 1024 ))
  if (( i % 2 )); then
    head -c "$size" /dev/urandom > "$d/f$i.bin"
  else
    (yes "line $i of a text that compresses well" || true) | head -c "$size" > "$d/f$i.txt"
  fi
done
(cd src && zip -q -r ../a.orig .)
mkdir ref && (cd ref && unzip -q ../a.orig)

# Cycles alternate between batches flushed file by file and batches flushed with their volume.
flush=each
driver_run() { "$driver" a.zip out --batch-budget 4194304 --flush "$flush" "$@" >/dev/null 2>>run.err; }

# Checks a completed extraction against the reference.
check() {
  local fail=0
  diff -r ref out >/dev/null || { echo "output differs from the reference" >&2; fail=1; }
  if find out -name '*.corvexia-part' | grep -q .; then echo "work files left" >&2; fail=1; fi
  for f in a.zip a.zip.corvexia a.zip.corvexia-tail a.zip.corvexia-folders a.zip.corvexia-links a.zip.corvexia.tmp; do
    [ -e "$f" ] && { echo "$f left" >&2; fail=1; }
  done
  return $fail
}

# Each cycle extracts a fresh copy, killed at random instants (every fifth interruption a pause)
# until a run completes; cycles repeat until the number of kills is reached.
killed=0
failures=0
paused=0
cycles=0
while [ "$killed" -lt "$kills" ]; do
  rm -rf out && cp a.orig a.zip
  if (( cycles % 2 )); then flush=volume; else flush=each; fi
  while [ -e a.zip ] || [ -e a.zip.corvexia ]; do
    # The driver itself, not a shell around it, is the process that gets killed.
    (exec "$driver" a.zip out --batch-budget 4194304 --flush "$flush" >/dev/null 2>>run.err) &
    pid=$!
    sleep "0.$(( RANDOM % 300 ))"
    if kill -9 "$pid" 2>/dev/null; then
      wait "$pid" 2>/dev/null || true
      killed=$((killed + 1))
    elif wait "$pid"; then
      break
    else
      failures=$((failures + 1))
      [ "$failures" -lt 20 ] || { echo "the driver keeps failing" >&2; tail -5 run.err >&2; exit 1; }
    fi
    if (( (killed + paused) % 5 == 4 )) && [ -e a.zip ]; then
      driver_run --pause-after $(( RANDOM * 64 )) || true
      paused=$((paused + 1))
    fi
  done
  cycles=$((cycles + 1))
  check || { echo "cycle $cycles failed after $killed kills" >&2; tail -5 run.err >&2; exit 1; }
done
echo "$killed kills and $paused pauses in $cycles extractions: every output identical to the reference"
