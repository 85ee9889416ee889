#!/usr/bin/env bash
# Builds the benchmark, makes a 1 GiB tar of mixed files, compresses it as TAR.GZ and as a
# multi-block TAR.XZ, and times the stream readers next to `gzip -dc` and `xz -dc` on the same
# files in the same run. Usage: bench/tar_stream_bench.sh [work folder] [size in MiB]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="${1:-/tmp/corvexia-tar-bench}"
size_mib="${2:-1024}"
mkdir -p "$work"
cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVEXIA_BUILD_BENCH=ON \
  -DCORVEXIA_BUILD_TESTS=OFF > /dev/null
cmake --build "$root/build-bench" --target tar_stream_bench -j4 > /dev/null

if [ ! -f "$work/bench.tar" ]; then
  mkdir -p "$work/src"
  # Files of 1 to 64 MiB: text-like (compressible) and random (incompressible) halves.
  left=$size_mib; i=0
  while [ "$left" -gt 0 ]; do
    n=$(( (i * 7) % 64 + 1 )); [ "$n" -gt "$left" ] && n=$left
    if [ $((i % 2)) -eq 0 ]; then
      head -c $((n * 786432)) /dev/urandom | base64 -w 100 > "$work/src/f$i.txt"
    else
      head -c $((n * 1048576)) /dev/urandom > "$work/src/f$i.bin"
    fi
    left=$((left - n)); i=$((i + 1))
  done
  tar -C "$work/src" -cf "$work/bench.tar" .
  rm -rf "$work/src"
fi
[ -f "$work/bench.tar.gz" ] || gzip -c "$work/bench.tar" > "$work/bench.tar.gz"
[ -f "$work/bench.tar.xz" ] || xz -T1 --block-size=8MiB -c "$work/bench.tar" > "$work/bench.tar.xz"

timeit() { local s e; s=$(date +%s.%N); "$@" > /dev/null; e=$(date +%s.%N); echo "$e - $s" | bc; }
for f in bench.tar.gz bench.tar.xz; do
  tool=gzip; [[ $f == *.xz ]] && tool=xz
  t=$(timeit $tool -dc "$work/$f")
  mb=$(( $(stat -c %s "$work/$f") / 1000000 ))
  echo "$f: $tool -dc ${t} s ($(echo "$mb / $t" | bc) MB/s compressed)"
  "$root/build-bench/bench/tar_stream_bench" "$work/$f"
done
