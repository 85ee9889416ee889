#!/usr/bin/env bash
# `corvexia extract` against the usual tools, each run on its own copy of the archive in the same
# run and followed by `sync`; printed are both times and their ratio. The archives are made on the
# first run and kept in WORK.
#
#   small   a ZIP of 20,000 text files, in place and with --keep-archive,
#           against `unzip -q` and `7zz x`
#   solid   a solid 7z (one block) of the same 20,000 files, in place, against `7zz x`
#   large   a ZIP and a 7z of 4 large files, against `7zz x` (and `unzip -q` for the ZIP)
#   targz   a TAR.GZ, against `tar xzf`
#   tarxz   a TAR.XZ of 16 MiB blocks, against `tar xJf` and `xz -T0 -dc | tar x`
#   smalltgz  a TAR.GZ of the 20,000 text files of `small`, in place, against `tar xzf`
#   tarxz512  a TAR.XZ of 512 MiB in 8 MiB blocks, in place, against `tar xJf`
#   npm     a package like an icon set on npm (43,010 small files under package/), as .tgz and as
#           .tar.xz (4 MiB blocks), in place, against `tar xzf` and `tar xJf`
#   round3  small, solid, smalltgz, tarxz512 and npm, the rows of the latest performance round
#
#   bench/peers.sh [--build DIR] [--work DIR] [--scale N] [--runs N] [CASE...]
#
# --scale divides every size (the default 1 is the real one: 20,000 files of 117 MB, 4 x 256 MiB,
# 1 GiB of tar); use --scale 16 or so while developing. --runs repeats every comparison, and with
# more than one run a last line gives the medians and the ratio of the medians. The cases default
# to small, solid, large, targz and tarxz. Needs the console program (cmake --build build --target corvexia),
# zip, 7zz, unzip, tar, gzip, xz and python3, and about 5 times the tar size of free space in WORK.
set -euo pipefail
build=build
work=/tmp/corvexia-peers-bench
scale=1
runs=1
cases=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --scale) scale=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    -h|--help) sed -n '2,24p' "$0"; exit 0 ;;
    *) cases+=("$1"); shift ;;
  esac
done
[ ${#cases[@]} -gt 0 ] || cases=(small solid large targz tarxz)
expanded=()
for c in "${cases[@]}"; do
  if [ "$c" = round3 ]; then expanded+=(small solid smalltgz tarxz512 npm); else expanded+=("$c"); fi
done
cases=("${expanded[@]}")
corvexia="$(cd "$build" && pwd)/cli/corvexia"
[ -x "$corvexia" ] || { echo "missing $corvexia (cmake --build $build --target corvexia)" >&2; exit 2; }
mkdir -p "$work"
cd "$work"
export XDG_STATE_HOME="$work/state" XDG_CONFIG_HOME="$work/config"

# Seconds a command takes, the sync after it included.
timed() {
  local start end
  sync
  start=$(date +%s.%N)
  "$@" >/dev/null
  sync
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

# One comparison: NAME ARCHIVE OURS-FLAGS, then "PEER-NAME" "PEER-COMMAND" pairs; a peer command
# reads the archive copy from $copy and writes into ref/.
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

compare() {
  local name=$1 archive=$2 flags=$3
  shift 3
  local ext=${archive#*.}
  local copy="copy.$ext"
  local all_ours=()
  declare -A all_theirs=()
  for _ in $(seq 1 "$runs"); do
    rm -rf out ref "$copy" state
    cp "$archive" "$copy"
    # shellcheck disable=SC2086
    local ours
    ours=$(timed "$corvexia" extract -y $flags -o out "$copy")
    all_ours+=("$ours")
    rm -rf out "$copy" state
    local line
    line=$(printf '%-28s corvexia %7.2f s' "$name" "$ours")
    local peers=("$@")
    local k
    for ((k = 0; k < ${#peers[@]}; k += 2)); do
      cp "$archive" "$copy"
      mkdir -p ref
      local theirs
      theirs=$(copy="$copy" timed bash -c "${peers[k + 1]}")
      all_theirs[$k]+="$theirs "
      rm -rf ref "$copy"
      line+=$(printf ' | %s %.2f s, ratio %.2f' "${peers[k]}" "$theirs" "$(echo "$ours / $theirs" | bc -l)")
    done
    echo "$line"
  done
  if [ "$runs" -gt 1 ]; then
    local m
    m=$(median "${all_ours[@]}")
    local line
    line=$(printf '%-28s corvexia %7.2f s' "$name, median" "$m")
    local peers=("$@")
    local k
    for ((k = 0; k < ${#peers[@]}; k += 2)); do
      local t
      # shellcheck disable=SC2086
      t=$(median ${all_theirs[$k]})
      line+=$(printf ' | %s %.2f s, ratio %.2f' "${peers[k]}" "$t" "$(echo "$m / $t" | bc -l)")
    done
    echo "$line"
  fi
}

mib=$((1048576 / 1))
file_count=$((20000 / scale))
large_size=$((268435456 / scale))
tar_size=$((1073741824 / scale))

# The small files of the "small" and "solid" cases, in src.
make_small_source() {
  rm -rf src && mkdir src
  python3 - "$file_count" "$scale" <<'PY'
import os, random, sys
random.seed(25)
words = [b"alpha", b"beta", b"gamma", b"delta", b"archive", b"stream", b"block", b"folder"]
n = int(sys.argv[1])
# About 14 files a folder, in 200 folders of 7 (fewer when scaled down).
tops = max(1, 200 // int(sys.argv[2]))
for i in range(n):
    d = f"src/d{i % tops:03d}/s{i % 7}"
    os.makedirs(d, exist_ok=True)
    size = random.randint(2000, 10000)
    text = b" ".join(random.choice(words) for _ in range(size // 6)) + b"\n"
    with open(f"{d}/f{i:05d}.txt", "wb") as f:
        f.write(text[:size])
PY
}

make_small() {
  [ -e "small-$scale.zip" ] && return
  make_small_source
  (cd src && zip -q -r "../small-$scale.zip" .) && rm -rf src
}

# One solid block whatever its size (up to 4 GB).
make_solid() {
  [ -e "solid-$scale.7z" ] && return
  make_small_source
  (cd src && 7zz a -bd -ms=4g "../solid-$scale.7z" . >/dev/null) && rm -rf src
}

make_large() {
  [ -e "large-$scale.zip" ] && [ -e "large-$scale.7z" ] && return
  rm -rf src && mkdir src
  head -c "$large_size" /dev/urandom > src/random1.bin
  head -c "$large_size" /dev/urandom > src/random2.bin
  (yes "a line of text in a large file one" || true) | head -c "$large_size" > src/text1.txt
  (yes "a line of text in a large file two" || true) | head -c "$large_size" > src/text2.txt
  (cd src && zip -q -r "../large-$scale.zip" . && 7zz a -bd -mmt=on "../large-$scale.7z" . >/dev/null)
  rm -rf src
}

# A tar of files of 1-64 MiB, tar_size bytes in all: random bytes, base64 text (slow to decode)
# and repeated lines, in turn.
make_tar_source() {
  rm -rf src && mkdir src
  python3 - "${1:-$tar_size}" <<'PY'
import base64, os, random, sys
random.seed(26)
total = int(sys.argv[1])
made, i = 0, 0
line = b"the quick brown fox jumps over the lazy dog %d\n"
while made < total:
    size = min(total - made, random.randint(1, 64) << 20)
    with open(f"src/part{i:04d}", "wb") as f:
        if i % 3 == 1:
            f.write(os.urandom(size))
        elif i % 3 == 2:
            f.write(base64.encodebytes(os.urandom(size))[:size])
        else:
            chunk = b"".join(line % k for k in range(size // len(line) + 1))
            f.write(chunk[:size])
    made += size
    i += 1
PY
}

make_targz() {
  [ -e "t-$scale.tar.gz" ] && return
  make_tar_source
  tar -C src -cf - . | gzip -6 > "t-$scale.tar.gz"
  rm -rf src
}

make_tarxz() {
  [ -e "t-$scale.tar.xz" ] && return
  make_tar_source
  tar -C src -cf - . | xz -6 -T0 --block-size=16MiB > "t-$scale.tar.xz"
  rm -rf src
}

make_small_tgz() {
  [ -e "small-$scale.tar.gz" ] && return
  make_small
  rm -rf src && mkdir src
  unzip -q -d src "small-$scale.zip"
  tar -C src -cf - . | gzip -6 > "small-$scale.tar.gz"
  rm -rf src
}

make_tarxz512() {
  [ -e "t512-$scale.tar.xz" ] && return
  make_tar_source $((536870912 / scale))
  tar -C src -cf - . | xz -6 -T0 --block-size=8MiB > "t512-$scale.tar.xz"
  rm -rf src
}

# A package like an icon set on npm: 43,010 small files under package/ (the icons as CommonJS,
# as ES modules and their type declarations), a few hundred bytes each.
make_npm_source() {
  rm -rf src && mkdir -p src
  python3 - "$scale" <<'PY'
import os, random, sys
random.seed(36)
n = 43010 // int(sys.argv[1])
os.makedirs("src/package/esm", exist_ok=True)
os.makedirs("src/package/utils", exist_ok=True)
for i in range(n):
    kind = i % 4
    name = f"Icon{i // 4:05d}"
    body = "".join(f"M{random.randint(0, 24)}.{random.randint(0, 99)} " for _ in range(random.randint(10, 120)))
    if kind == 0:
        path, text = f"src/package/{name}.js", f'"use strict";\nexports.default = createSvgIcon("{body}", "{name}");\n'
    elif kind == 1:
        path, text = f"src/package/esm/{name}.js", f'export default createSvgIcon("{body}", "{name}");\n'
    elif kind == 2:
        path, text = f"src/package/{name}.d.ts", "export { default } from '@mui/material/SvgIcon';\n"
    else:
        path, text = f"src/package/utils/{name}.js", f'import {{ jsx }} from "react/jsx-runtime";\n// {body}\n'
    with open(path, "w") as f:
        f.write(text)
PY
}

make_npm() {
  [ -e "npm-$scale.tgz" ] && [ -e "npm-$scale.tar.xz" ] && return
  make_npm_source
  tar -C src -cf - package | gzip -9 > "npm-$scale.tgz"
  tar -C src -cf - package | xz -6 -T0 --block-size=4MiB > "npm-$scale.tar.xz"
  rm -rf src
}

echo "corvexia: $corvexia; scale 1/$scale; $(nproc) logical processors; $(uname -r)"
for c in "${cases[@]}"; do
  case "$c" in
    small)
      make_small
      compare "zip $file_count files, in place" "small-$scale.zip" "" \
        "unzip -q" 'unzip -q -d ref "$copy"' "7zz x" '7zz x -bd -y -oref "$copy"'
      compare "zip $file_count files, kept" "small-$scale.zip" "--keep-archive" \
        "unzip -q" 'unzip -q -d ref "$copy"' "7zz x" '7zz x -bd -y -oref "$copy"'
      ;;
    solid)
      make_solid
      compare "solid 7z $file_count files, in place" "solid-$scale.7z" "" \
        "7zz x" '7zz x -bd -y -oref "$copy"'
      ;;
    large)
      make_large
      compare "zip 4 x $((large_size / mib)) MiB" "large-$scale.zip" "" \
        "7zz x" '7zz x -bd -y -oref "$copy"' "unzip -q" 'unzip -q -d ref "$copy"'
      compare "7z 4 x $((large_size / mib)) MiB" "large-$scale.7z" "" \
        "7zz x" '7zz x -bd -y -oref "$copy"'
      ;;
    targz)
      make_targz
      compare "tar.gz $((tar_size / mib)) MiB" "t-$scale.tar.gz" "" \
        "tar xzf" 'tar -C ref -xzf "$copy"'
      ;;
    tarxz)
      make_tarxz
      compare "tar.xz $((tar_size / mib)) MiB" "t-$scale.tar.xz" "" \
        "tar xJf" 'tar -C ref -xJf "$copy"' "xz -T0 -dc | tar x" 'xz -T0 -dc "$copy" | tar -C ref -xf -'
      ;;
    smalltgz)
      make_small_tgz
      compare "tar.gz $file_count files" "small-$scale.tar.gz" "" \
        "tar xzf" 'tar -C ref -xzf "$copy"'
      ;;
    tarxz512)
      make_tarxz512
      compare "tar.xz $((536870912 / scale / mib)) MiB" "t512-$scale.tar.xz" "" \
        "tar xJf" 'tar -C ref -xJf "$copy"'
      ;;
    npm)
      make_npm
      compare "npm package .tgz, $((43010 / scale)) files" "npm-$scale.tgz" "" \
        "tar xzf" 'tar -C ref -xzf "$copy"'
      compare "npm package .tar.xz" "npm-$scale.tar.xz" "" \
        "tar xJf" 'tar -C ref -xJf "$copy"'
      ;;
    *) echo "unknown case $c" >&2; exit 2 ;;
  esac
done
