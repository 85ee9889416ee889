#!/usr/bin/env bash
# Verification throughput of a 1 GiB Deflate ZIP with many entries: `unzip -t` against our
# parallel verification, in the same run. Usage: bench/zip_verify.sh [work folder]
# Builds into build-bench/ (Release, benchmarks on) and keeps the archive in the work folder.
set -euo pipefail
cd "$(dirname "$0")/.."
work="${1:-/tmp/corvexia-zip-bench}"
mkdir -p "$work"

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVEXIA_BUILD_BENCH=ON -DCORVEXIA_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j4 --target zip_verify_bench >/dev/null

archive="$work/bench.zip"
if [ ! -f "$archive" ]; then
  echo "making $archive (1 GiB of text-like data in 2048 files of 512 KiB)..."
  rm -rf "$work/src" && mkdir -p "$work/src"
  # base64 of random bytes compresses to about three quarters: work for the inflater, not a
  # stream of repeats.
  head -c $((768 * 1024 * 1024)) /dev/urandom | base64 -w 100 | split -b 524288 -a 4 -d - "$work/src/f"
  (cd "$work" && zip -q -r -1 bench.zip src)
  rm -rf "$work/src"
fi
ls -l "$archive"

echo "unzip -t:"
start=$(date +%s.%N)
unzip -tq "$archive"
end=$(date +%s.%N)
unzip_s=$(echo "$end - $start" | bc)
echo "  ${unzip_s} s"

echo "corvexia verification ($(nproc) processors):"
start=$(date +%s.%N)
build-bench/bench/zip_verify_bench "$archive"
end=$(date +%s.%N)
ours_s=$(echo "$end - $start" | bc)
echo "  ${ours_s} s"
echo "speed-up over unzip -t: $(echo "scale=2; $unzip_s / $ours_s" | bc)x"
