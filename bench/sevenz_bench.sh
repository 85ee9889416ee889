#!/usr/bin/env bash
# Compares our 7z decoding with `7zz t`: a 1 GiB non-solid LZMA2 archive of many blocks
# (parallel, then one thread per block) and a solid PPMd archive on one thread.
# Usage: bench/sevenz_bench.sh [build dir] [size in MiB, default 1024]. Not run in CI.
set -euo pipefail
build=${1:-build}
size_mib=${2:-1024}
bench="$build/bench/sevenz_bench"
[ -x "$bench" ] || { echo "build with -DCORVEXIA_BUILD_BENCH=ON first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Compressible but not trivial data: text-like lines mixed with random bytes, in 64 MiB files.
python3 - "$work/in" "$size_mib" <<'PY'
import os, random, sys
root, total = sys.argv[1], int(sys.argv[2])
os.makedirs(root)
random.seed(1)
words = [bytes(random.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(random.randint(2, 9))) for _ in range(5000)]
chunk = 1 << 20
for f in range((total + 63) // 64):
    with open(f"{root}/part{f:03}.dat", "wb") as out:
        for _ in range(min(64, total - f * 64)):
            block = bytearray()
            while len(block) < chunk:
                block += b" ".join(random.choices(words, k=12)) + b"\n"
                if random.random() < 0.05:
                    block += os.urandom(64)
            out.write(block[:chunk])
PY

t() { local s=$(date +%s.%N); "$@" >/dev/null; echo "$(echo "$(date +%s.%N) - $s" | bc)"; }

echo "== LZMA2, non-solid (${size_mib} MiB)"
(cd "$work/in" && 7zz a -t7z -mmt=4 -m0=LZMA2 -mx=5 -ms=off "$work/lzma2.7z" . >/dev/null)
echo "7zz t:                 $(t 7zz t "$work/lzma2.7z") s"
echo "ours, parallel:        $(t "$bench" "$work/lzma2.7z" "${BENCH_THREADS:-$(nproc)}") s"
echo "7zz t -mmt=1:          $(t 7zz t -mmt=1 "$work/lzma2.7z") s"
echo "ours, one thread:      $(t "$bench" "$work/lzma2.7z" 1) s"

echo "== PPMd, solid (128 MiB)"
mkdir -p "$work/ppmd"
ls "$work/in" | head -2 | while read -r f; do ln "$work/in/$f" "$work/ppmd/$f"; done
(cd "$work/ppmd" && 7zz a -t7z -mmt=4 -m0=PPMd -ms=on "$work/ppmd.7z" . >/dev/null)
echo "7zz t -mmt=1:          $(t 7zz t -mmt=1 "$work/ppmd.7z") s"
echo "ours, one thread:      $(t "$bench" "$work/ppmd.7z" 1) s"
