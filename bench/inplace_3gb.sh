#!/usr/bin/env bash
# A ZIP of about 3 GB in 2,000 Deflate files, made here, extracted in place: the remaining size
# that the engine reports and the archive's size on disk fall after every batch, the archive and
# every state file are gone at the end, and the output's hashes and modification times match the
# source tree. Not run in CI.
#
#   bench/inplace_3gb.sh [BUILD=build] [WORK=/tmp/corvexia-3gb]
set -euo pipefail
build=${1:-build}
work=${2:-/tmp/corvexia-3gb}
driver="$(cd "$build" && pwd)/bench/inplace_bench"
[ -x "$driver" ] || { echo "missing $driver (configure with -DCORVEXIA_BUILD_BENCH=ON)" >&2; exit 2; }
rm -rf "$work" && mkdir -p "$work/src" && cd "$work"

# 2,000 files of about 1.5 MB of base64 text (Deflate takes it to about three quarters).
for i in $(seq 0 1999); do
  d="src/d$((i % 20))"
  mkdir -p "$d"
  head -c $(( 1100000 + (i * 7919) % 60000 )) /dev/urandom | base64 -w 0 > "$d/f$i.txt"
  touch -d "@$(( 1600000000 + i * 37 ))" "$d/f$i.txt"
done
(cd src && zip -q -r ../big.zip .)
(cd src && find . -type f -printf '%P %T@\n' | sort) > src.times
(cd src && find . -type f -print0 | sort -z | xargs -0 sha256sum) > src.sums
echo "archive: $(du -h big.zip | cut -f1)"

# The driver prints the remaining size after every commit; the size on disk is read at each one.
"$driver" big.zip out --sizes | while read -r _ size; do
  echo "$size $( [ -e big.zip ] && stat -c %b big.zip || echo 0 )"
done > sizes.txt
echo "commits: $(wc -l < sizes.txt)"
awk 'NR > 1 && ($1 >= prev1 || $2 > prev2) { bad = 1 } { prev1 = $1; prev2 = $2 } END { exit bad }' sizes.txt \
  || { echo "the archive did not shrink after every batch" >&2; exit 1; }
for f in big.zip big.zip.corvexia big.zip.corvexia-tail big.zip.corvexia-folders big.zip.corvexia-links; do
  [ -e "$f" ] && { echo "$f left" >&2; exit 1; }
done
(cd out && find . -type f -printf '%P %T@\n' | sort) | diff - src.times >/dev/null \
  || { echo "modification times differ" >&2; exit 1; }
(cd out && find . -type f -print0 | sort -z | xargs -0 sha256sum) | diff - src.sums >/dev/null \
  || { echo "contents differ" >&2; exit 1; }
echo "3 GB in place: archive shrank after every batch, state files gone, hashes and times match"
