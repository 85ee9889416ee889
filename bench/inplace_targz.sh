#!/usr/bin/env bash
# A 4 GiB TAR.GZ extracted in place with the real sizes (resume points every 256 MiB), against
# `tar xzf` followed by `sync` in the same run. While the in-place run works, the archive's
# allocated size is sampled every 0.2 s (it falls behind every resume point as the compressed
# bytes are released); printed are both times, the samples, and the peak space used beyond the
# output (the reference needs the whole archive beside its output).
#
#   bench/inplace_targz.sh [BUILD=build] [WORK=/tmp/corvexia-targz-bench] [GIB=4]
#
# Needs the benchmark programs: cmake -S . -B build -G Ninja -DCORVEXIA_BUILD_BENCH=ON
# Needs about 4.5 x GIB of free space (source files are deleted once the archive is made).
set -euo pipefail
build=${1:-build}
work=${2:-/tmp/corvexia-targz-bench}
gib=${3:-4}
here="$(cd "$(dirname "$0")" && pwd)"
driver="$(cd "$build" && pwd)/bench/inplace_bench"
[ -x "$driver" ] || { echo "missing $driver (configure with -DCORVEXIA_BUILD_BENCH=ON)" >&2; exit 2; }
mkdir -p "$work"
cd "$work"

allocated() { if [ -e "$1" ]; then echo $(( $(stat -c %b "$1") * $(stat -c %B "$1") )); else echo 0; fi; }
# Space the run's files take: the archive copy and both outputs (allocated blocks).
used() { { du -s -B1 -c copy.tar.gz out ref 2>/dev/null || true; } | tail -1 | cut -f1; }
source "$here/space_common.sh"

# Runs a command while sampling; prints "seconds peak_used" and leaves the archive's allocated
# sizes in archive_samples.txt.
measure() {
  local start end pid
  : > samples.txt
  : > archive_samples.txt
  start=$(date +%s.%N)
  "$@" &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    used >> samples.txt
    allocated copy.tar.gz >> archive_samples.txt
    sleep 0.2
  done
  wait "$pid"
  end=$(date +%s.%N)
  used >> samples.txt
  echo "$(echo "$end - $start" | bc) $(sort -n samples.txt | tail -1)"
}

if [ ! -e big.tar.gz ]; then
  rm -rf big && mkdir -p big/text big/random
  # GIB x 4 files of 256 MiB of random bytes that do not compress (the archive is about GIB GiB),
  # two of text that compresses well (long stretches of output behind few compressed bytes),
  # and a folder of small files.
  for i in $(seq 1 $(( gib * 4 ))); do head -c 268435456 /dev/urandom > "big/random/r$i.bin"; done
  for i in 1 2; do (yes "line $i of a text file that compresses well enough" || true) | head -c 268435456 > "big/text/t$i.txt"; done
  mkdir -p big/small
  for i in $(seq 1 2000); do head -c $(( (i * 7919) % 65536 )) /dev/urandom > "big/small/s$i"; done
  tar -C big -cf - . | gzip -1 > big.tar.gz
  rm -rf big
fi

archive_bytes=$(stat -c %s big.tar.gz)
rm -rf ref out copy.tar.gz copy.tar.gz.corvexia*
cp big.tar.gz copy.tar.gz
settle
mkdir ref
read -r r_time r_peak < <(measure sh -c 'tar -xzf copy.tar.gz -C ref && sync')
settle
r_final=$(used)
rm -rf ref
settle
read -r i_time i_peak < <(measure "$driver" copy.tar.gz out)
settle
i_final=$(used)

printf 'archive %d MiB; tar xzf+sync %.1f s, in place %.1f s, ratio %.2f\n' $(( archive_bytes / 1048576 )) \
  "$r_time" "$i_time" "$(echo "$i_time / $r_time" | bc -l)"
printf 'peak extra space: tar %d MiB, in place %d MiB\n' \
  $(( (r_peak - r_final + archive_bytes) / 1048576 )) $(( (i_peak - i_final) / 1048576 ))
echo "archive allocated size during the in-place run (MiB, distinct values in order):"
awk '{ v = int($1 / 1048576); if (v != last) { printf "%d ", v; last = v } } END { print "" }' archive_samples.txt
[ -e copy.tar.gz ] && { echo "the archive is still there" >&2; exit 1; }
rm -rf out
