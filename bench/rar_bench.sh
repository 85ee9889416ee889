#!/usr/bin/env bash
# Compares the decoding speed of our RAR decoders with libarchive's (bsdtar) and 7-Zip's (7zz, when
# its build reads RAR) on the larger single-volume RAR samples of ../shared/fixtures, or on the
# archives given. The figure is unpacked MB per CPU second (user + system, best of three runs), so
# it is the speed per core whatever else the machine runs (less precisely when other work shares
# the caches and memory): "ours" is the corvexia program's test (decoding thread, channel and
# checks included), "decoder" our decoders alone with a CRC-32 of their output
# (bench/rar_bench.cpp), as libarchive computes one. Small archives are decoded many times per
# run, so their figures include each program's start.
# Usage: bench/rar_bench.sh [build dir] [archive...]. Build with -DCORVEXIA_BUILD_BENCH=ON. Not run in CI.
set -euo pipefail
build=${1:-build}
shift || true
corvexia="$build/cli/corvexia"
decoder="$build/bench/rar_bench"
for p in "$corvexia" "$decoder"; do
  [ -x "$p" ] || { echo "build $p first (configure with -DCORVEXIA_BUILD_BENCH=ON)" >&2; exit 1; }
done
fixtures="$(dirname "$0")/../../shared/fixtures"
archives=("$@")
if [ ${#archives[@]} -eq 0 ]; then
  [ -d "$fixtures" ] || { echo "no archives given and no $fixtures" >&2; exit 1; }
  for f in libarchive/rar/test_read_format_rar_ppmd_lzss_conversion.rar \
           libarchive/rar/test_read_format_rar_multi_lzss_blocks.rar \
           libarchive/rar/test_read_format_rar_filter.rar \
           libarchive/rar/test_read_format_rar5_arm.rar; do
    archives+=("$fixtures/$f")
  done
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_STATE_HOME="$work/state" XDG_CONFIG_HOME="$work/config" HOME="$work/home"
mkdir -p "$XDG_STATE_HOME" "$XDG_CONFIG_HOME" "$HOME"

# Least CPU time (user + system) of three runs of a command, each run repeating it $reps times
# (so that a small archive takes long enough to time), with "!" after it when the command failed
# (a decoder that stops early or decodes wrongly is timed all the same).
best() {
  local b="" t mark=""
  for _ in 1 2 3; do
    /usr/bin/time -o "$work/time" -f "%U %S" sh -c '
      n=$1; shift; rc=0
      for _ in $(seq "$n"); do "$@" >/dev/null 2>&1 || rc=1; done
      exit $rc' sh "$reps" "$@" >/dev/null 2>&1 || mark="!"
    t=$(tail -1 "$work/time")
    [[ $t =~ ^[0-9.]+\ [0-9.]+$ ]] || { mark="!"; continue; }
    t=$(echo "$t" | awk '{print $1 + $2}')
    if [ -z "$b" ] || [ "$(echo "$t < $b" | bc)" = 1 ]; then b=$t; fi
  done
  echo "${b:-0}$mark"
}
rate() {  # bytes, seconds[!] of $reps runs
  local s=${2%!} m=""
  [ "$s" != "$2" ] && m="!"
  if [ "$(echo "$s <= 0.005" | bc)" = 1 ]; then s=0.005; m="$m<"; fi  # below the timer's resolution
  printf '%9.0f%-2s' "$(echo "$1 * $reps / 1000000 / $s" | bc -l)" "$m"
}

printf '%-50s %8s %11s %11s %11s %11s\n' archive MB ours decoder bsdtar 7zz
for a in "${archives[@]}"; do
  [ -f "$a" ] || { echo "missing: $a" >&2; continue; }
  bytes=$("$decoder" "$a" 2>/dev/null | awk '{print $1}' || true)
  [ -n "$bytes" ] && [ "$bytes" != 0 ] || { echo "$(basename "$a"): our decoders do not read it alone" >&2; continue; }
  # Repeats to about 2 GB unpacked per timing, at most 100 times: process start-up weighs on the
  # figures of the small archives.
  reps=$(( (2000000000 + bytes - 1) / bytes ))
  [ "$reps" -le 100 ] || reps=100
  printf '%-50s %8.1f %s %s %s %s\n' "$(basename "$a")" "$(echo "$bytes / 1000000" | bc -l)" \
    "$(rate "$bytes" "$(best "$corvexia" -q test "$a")")" \
    "$(rate "$bytes" "$(best "$decoder" "$a")")" \
    "$(rate "$bytes" "$(best sh -c 'bsdtar -xOf "$1" > /dev/null' sh "$a")")" \
    "$(rate "$bytes" "$(best 7zz t "$a")")"
done
echo "(unpacked MB per CPU second; '!': the program refused the archive or failed while decoding it;"
echo " '<': too fast to time)"
