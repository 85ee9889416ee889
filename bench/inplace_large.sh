#!/usr/bin/env bash
# Two large files extracted in place with the engine's real sizes: a ZIP holding a 3 GiB stored
# file and a 3 GiB Deflate file, with only about 1 GiB free beyond what the output needs (the
# rest of the volume is held back with the reserve). Each file takes the large-entry route: the
# archive's allocated size falls while the file is written, the released ranges are holes, and
# the output is identical. The first run is killed (kill -9) about 700 MiB into the first file,
# the second one pauses about 700 MiB later, and the third finishes; the peak disk use is
# sampled throughout. Not run in CI.
#
#   bench/inplace_large.sh [BUILD=build] [WORK=/tmp/corvexia-large]
#
# Needs about 12 GiB free while the archive is made, 7 GiB afterwards.
set -euo pipefail
build=${1:-build}
work=${2:-/tmp/corvexia-large}
driver="$(cd "$build" && pwd)/bench/inplace_bench"
[ -x "$driver" ] || { echo "missing $driver (configure with -DCORVEXIA_BUILD_BENCH=ON)" >&2; exit 2; }
GiB=1073741824
MiB=1048576

rm -rf "$work" && mkdir -p "$work/src" && cd "$work"
head -c $((3 * GiB)) /dev/urandom > src/stored.bin
# Base64 text: Deflate takes it to about three quarters.
# The last head closes the pipe early, on purpose.
(head -c $((3 * GiB / 4 * 3)) /dev/urandom | base64 -w 76 | head -c $((3 * GiB)) > src/text.txt) || true
[ "$(stat -c %s src/text.txt)" -eq $((3 * GiB)) ] || { echo "could not make text.txt" >&2; exit 1; }
(cd src && sha256sum stored.bin text.txt) > src.sums
(cd src && zip -q -n .bin ../big.zip stored.bin text.txt)
rm -rf src
archive_bytes=$(stat -c %s big.zip)
output_bytes=$((6 * GiB))
echo "archive: $((archive_bytes / MiB)) MiB, output: $((output_bytes / MiB)) MiB"

# What the volume may give: room for the output's growth over the archive, plus 1 GiB.
free_now() { df -B1 --output=avail . | tail -1 | tr -d ' '; }
free_start=$(free_now)
available=$((output_bytes - archive_bytes + GiB))
reserve=$((free_start - available))
echo "free: $((free_start / MiB)) MiB, usable beyond the reserve: $((available / MiB)) MiB"

# Samples of the archive's allocated bytes and of the volume's free bytes, every 0.2 s.
(while :; do
  a=$( [ -e big.zip ] && echo $(( $(stat -c %b big.zip) * 512 )) || echo 0 )
  echo "$a $(free_now)"
  sleep 0.2
done) > samples.txt &
sampler=$!
trap 'kill $sampler 2>/dev/null || true' EXIT

part_size() { stat -c %s "$1" 2>/dev/null || echo 0; }
# 1. Killed about 700 MiB into the first large file (text.txt comes first: it lies last).
"$driver" big.zip out --reserve "$reserve" &
run=$!
while kill -0 $run 2>/dev/null && [ "$(part_size out/text.txt.corvexia-part)" -lt $((700 * MiB)) ]; do sleep 0.05; done
kill -9 $run 2>/dev/null || true
wait $run 2>/dev/null || true
echo "killed at $(( $(part_size out/text.txt.corvexia-part) / MiB )) MiB of text.txt"
# 2. Paused about 700 MiB later.
set +e
"$driver" big.zip out --reserve "$reserve" --pause-after $((700 * MiB))
rc=$?
set -e
[ $rc -eq 130 ] || { echo "the resumed run did not pause (exit $rc)" >&2; exit 1; }
grep -o '"written":[0-9]*' big.zip.corvexia | sed 's/^/journal /'
# 3. To the end.
"$driver" big.zip out --reserve "$reserve"
kill $sampler
trap - EXIT

for f in big.zip big.zip.corvexia big.zip.corvexia-tail big.zip.corvexia-folders big.zip.corvexia-links; do
  [ -e "$f" ] && { echo "$f left" >&2; exit 1; }
done
(cd out && sha256sum -c --quiet ../src.sums) || { echo "contents differ" >&2; exit 1; }

# The archive's allocated size falls many times and never grows by more than the file system's
# bookkeeping of the holes; the peak use is the largest
# drop of free space below the start.
awk -v start="$free_start" -v archive="$archive_bytes" -v GiB=$GiB -v MiB=$MiB '
  $1 > 0 { if (n++ && $1 > prev + MiB) grew++; if (n > 1 && $1 < prev) falls++; prev = $1 }
  { if (start - $2 > peak) peak = start - $2; last = start - $2 }
  END {
    printf "archive allocated: %d samples, %d falls, %d rises\n", n, falls, grew
    printf "peak disk use above the start: %d MiB, at the end: %d MiB (output %d MiB, archive %d MiB)\n",
      peak / MiB, last / MiB, 6 * GiB / MiB, archive / MiB
    exit grew > 0
  }' samples.txt || { echo "the archive grew while it was extracted" >&2; exit 1; }
echo "large entries in place: killed, paused and resumed; hashes match"
cd / && rm -rf "$work"
