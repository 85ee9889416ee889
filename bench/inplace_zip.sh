#!/usr/bin/env bash
# In-place extraction against `unzip -q` followed by `sync`, on the same machine in the same run:
#   (a) a 2 GiB ZIP of 8 files of 256 MiB (4 stored, 4 Deflate),
#   (b) a ZIP of 100,000 files of 1-64 KiB.
# The space taken by the archive and the outputs is sampled every 20 ms (du; slower with many files); printed are the time ratio and the peak
# space used beyond the output (the reference needs the whole archive beside its output).
#
#   bench/inplace_zip.sh [BUILD=build] [WORK=/tmp/corvexia-inplace-bench] [a|b|ab]
#
# Needs the benchmark programs: cmake -S . -B build -G Ninja -DCORVEXIA_BUILD_BENCH=ON
set -euo pipefail
build=${1:-build}
work=${2:-/tmp/corvexia-inplace-bench}
which=${3:-ab}
here="$(cd "$(dirname "$0")" && pwd)"
driver="$(cd "$build" && pwd)/bench/inplace_bench"
[ -x "$driver" ] || { echo "missing $driver (configure with -DCORVEXIA_BUILD_BENCH=ON)" >&2; exit 2; }
mkdir -p "$work"
cd "$work"

# Space the run's files take: the archive copy and both outputs (allocated blocks). Summed over
# the files rather than read from the file system, whose free-space figure some virtual disks do
# not keep current.
used() { { du -s -B1 -c copy.zip out ref 2>/dev/null || true; } | tail -1 | cut -f1; }
bytes_of() { du -s -B1 "$1" | cut -f1; }
source "$here/space_common.sh"

# Runs a command while sampling the used space; prints "seconds peak_used".
measure() {
  local samples=samples.txt start end pid
  : > "$samples"
  start=$(date +%s.%N)
  "$@" &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do used >> "$samples"; sleep 0.02; done
  wait "$pid"
  end=$(date +%s.%N)
  used >> "$samples"
  echo "$(echo "$end - $start" | bc) $(sort -n "$samples" | tail -1)"
}

reference() { unzip -q -d ref "$1" && sync; }
inplace() { "$driver" "$1" out >/dev/null; }

compare() {
  local name=$1 archive=$2
  rm -rf ref out copy.zip
  local archive_bytes r_time r_peak r_final i_time i_peak i_final
  archive_bytes=$(bytes_of "$archive")
  cp "$archive" copy.zip
  settle
  read -r r_time r_peak < <(measure reference copy.zip)
  settle
  r_final=$(used)
  rm -rf ref
  settle
  read -r i_time i_peak < <(measure inplace copy.zip)
  settle
  i_final=$(used)
  printf '%s: unzip+sync %.2f s, in place %.2f s, ratio %.2f\n' "$name" "$r_time" "$i_time" \
    "$(echo "$i_time / $r_time" | bc -l)"
  # Space beyond the output at the peak. The reference ends with the archive and the output;
  # the in-place run ends with the output alone.
  printf '%s: peak extra space: unzip %d MiB, in place %d MiB (archive %d MiB)\n' "$name" \
    $(( (r_peak - r_final + archive_bytes) / 1048576 )) $(( (i_peak - i_final) / 1048576 )) \
    $(( archive_bytes / 1048576 ))
  [ -e copy.zip ] && { echo "$name: the archive is still there" >&2; return 1; }
  rm -rf out
}

if [[ $which == *a* ]]; then
  if [ ! -e big.zip ]; then
    rm -rf big && mkdir big
    for i in 1 2 3 4; do head -c 268435456 /dev/urandom > "big/stored$i.bin"; done
    for i in 1 2 3 4; do (yes "deflate line $i with some text in it" || true) | head -c 268435456 > "big/deflate$i.txt"; done
    (cd big && zip -q -r ../big.zip .) && rm -rf big
  fi
  compare "(a) 8 x 256 MiB" big.zip
fi
if [[ $which == *b* ]]; then
  if [ ! -e many.zip ]; then
    rm -rf many && mkdir many
    python3 - <<'PY'
import os, random
random.seed(7)
for i in range(100000):
    d = f"many/d{i % 100}"
    os.makedirs(d, exist_ok=True)
    with open(f"{d}/f{i}.dat", "wb") as f:
        f.write(random.randbytes(random.randint(1024, 65536)))
PY
    (cd many && zip -q -r ../many.zip .) && rm -rf many
  fi
  compare "(b) 100,000 files" many.zip
fi
