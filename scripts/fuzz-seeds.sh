#!/usr/bin/env bash
# Makes the seed corpus of every fuzz target: small archives written by the real tools (zip,
# 7zz, tar, gzip, xz, cksfv), RAR volumes and the hostile archives from the tests' writers
# (make_seeds), and the small third-party samples of ../shared/fixtures when that folder is
# present (read, never copied into the project).
# usage: scripts/fuzz-seeds.sh <fuzz build folder> <seed folder>
set -euo pipefail
build=$(realpath "$1")
out=$(realpath -m "$2")
root=$(realpath "$(dirname "$0")/..")
rm -rf "$out"
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The files the archives hold: text, a folder, an empty file, a symbolic link and a hard link.
src="$work/src"
mkdir -p "$src/dir/sub"
printf 'hello\n' > "$src/a.txt"
head -c 3000 /dev/zero | tr '\0' 'z' > "$src/dir/zeros.txt"
seq 1 400 > "$src/dir/sub/numbers.txt"
: > "$src/empty"
ln -s a.txt "$src/link"
ln "$src/a.txt" "$src/hard"
export TZ=UTC

d="$out/fuzz_open_zip"; mkdir -p "$d"
(cd "$src" && zip -qry "$d/plain.zip" . && zip -q0ry "$d/stored.zip" . && zip -qry -P fuzz "$d/zipcrypto.zip" a.txt \
  && 7zz a -tzip -bso0 -bsp0 "$d/7zz.zip" a.txt dir && 7zz a -tzip -mem=AES256 -pfuzz -bso0 -bsp0 "$d/aes.zip" a.txt \
  && printf 'streamed\n' | zip -q - - > "$d/streamed.zip")

d="$out/fuzz_open_7z"; mkdir -p "$d"
(cd "$src" && for m in "-m0=lzma2" "-m0=copy" "-m0=lzma" "-m0=bzip2" "-m0=deflate" "-m0=ppmd" "-ms=off" "-mx=0"; do
  7zz a -t7z -bso0 -bsp0 "$m" "$d/m${m//[^a-z0-9]/}.7z" a.txt empty dir >/dev/null; done
  7zz a -t7z -bso0 -bsp0 -pfuzz -mhe=on "$d/encrypted-headers.7z" a.txt
  7zz a -t7z -bso0 -bsp0 -pfuzz "$d/encrypted.7z" a.txt
  7zz a -t7z -bso0 -bsp0 -m0=bcj -m1=lzma2 "$d/bcj.7z" a.txt)

d="$out/fuzz_open_tar"; mkdir -p "$d"
(cd "$src" && for f in gnu posix ustar v7 oldgnu; do tar --format=$f -cf "$d/$f.tar" . 2>/dev/null || true; done
  tar --format=posix -cf "$d/longname.tar" --transform 's|^|'"$(printf 'n%.0s' {1..150})"'/|' a.txt)

d="$out/fuzz_open_targz"; mkdir -p "$d"
for t in "$out"/fuzz_open_tar/{gnu,posix}.tar; do gzip -c "$t" > "$d/$(basename "$t").gz"; done
{ head -c 512 "$out/fuzz_open_tar/gnu.tar" | gzip -c; tail -c +513 "$out/fuzz_open_tar/gnu.tar" | gzip -c; } > "$d/members.tar.gz"
gzip -1 -c "$out/fuzz_open_tar/posix.tar" > "$d/fast.tar.gz"

d="$out/fuzz_open_tarxz"; mkdir -p "$d"
for t in "$out"/fuzz_open_tar/{gnu,posix}.tar; do xz -c "$t" > "$d/$(basename "$t").xz"; done
xz -c --block-size=2048 --check=crc32 "$out/fuzz_open_tar/gnu.tar" > "$d/blocks.tar.xz"
xz -c --check=sha256 -0 "$out/fuzz_open_tar/posix.tar" > "$d/sha256.tar.xz"
xz -c --check=none "$out/fuzz_open_tar/posix.tar" > "$d/nocheck.tar.xz"
{ xz -c "$out/fuzz_open_tar/ustar.tar" | head -c 400; } > "$d/cut.tar.xz"

# Resume points: a 16-byte description (all zero: bit 0, no window, at a tar boundary; for gzip
# before the first member's header) before each compressed tar.
for f in gz xz; do
  d="$out/fuzz_resume_tar$f"; mkdir -p "$d"
  for s in "$out/fuzz_open_tar$f"/*; do
    { printf '\0\0\0\0\0\0\001\0\0\0\0\0\0\0\0\0'; cat "$s"; } > "$d/$(basename "$s")"
  done
done

d="$out/fuzz_journal"; mkdir -p "$d"
printf '%s' '{"version":3,"format":"zip","parts":[["/data/a.zip",1000]],"tail_start":900,"tail_crc":12345,"output":"/out/a","total_size":5000,"committed_len":1000,"links":[],"resume":null}' > "$d/v3"
printf '%s' '{"version":7,"format":"tar.xz","parts":[["/data/a.zip",1000]],"tail_start":900,"tail_crc":12345,"output":"/out/a","total_size":5000,"committed_len":1000,"links":[],"resume":{"unit":0,"written":0,"bit":8192,"crc":0,"stream":{"kind":"xz","member_start":false,"member_crc":0,"member_len":0,"window":"","block":3,"tar_pos":4096,"at":"boundary"}},"keep":true,"case_folders":["","docs"],"case_beyond_ascii":true}' > "$d/v7"
printf '%s' '{"version":8,"format":"tar.gz","parts":[["/data/a.zip",1000]],"tail_start":900,"tail_crc":12345,"output":"/out/a","total_size":5000,"committed_len":1000,"links":[],"resume":{"unit":0,"written":512,"bit":77,"crc":0,"stream":{"member_start":false,"member_crc":1,"member_len":2,"window":"0a0b","tar_pos":1536,"at":{"file":{"path":"a/b.txt","size":100,"mode":420,"mtime":-1,"data_start":1024}}}},"replace":{"moved":true,"keep":["x"]},"folders":{"count":3,"crc":4294967295},"folders_left":true}' > "$d/v8"
printf '%s' '{"member_start":true,"member_crc":0,"member_len":0,"window":"00ff","tar_pos":0,"at":{"skip":{"left":5}}}' > "$d/point"

"$build/fuzz/make_seeds" "$out"
cp -r "$out/fuzz_open_rar" "$out/fuzz_rar_headers"
cp -r "$out/fuzz_open_rar" "$out/fuzz_rar_set"
cp -r "$out/fuzz_open_rar" "$out/fuzz_rar_unpack3"
cp -r "$out/fuzz_open_rar" "$out/fuzz_rar_unpack5"
cp -r "$out/fuzz_open_rar" "$out/fuzz_rar_unpack20"

d="$out/fuzz_sfv"; mkdir -p "$d"
(cd "$src" && cksfv a.txt dir/zeros.txt empty > "$d/cksfv.sfv" 2>/dev/null || true)
printf '; comment\r\nfile.r00 0123ABCD\r\nname with spaces.rar deadbeef\r\n\r\nbad line\n' > "$d/hand.sfv"

d="$out/fuzz_names"; mkdir -p "$d"
i=0
for n in "a/b/c.txt" "../x" "/abs" 'C:\win\x' 'dir\..\up' "set.part01.rar" "set.PART2.RAR" "old.r00" "old.rar" \
         "x.7z.001" "x.zip.002" "./a/./b" "CON.txt" "name. " $'ctl\x01char' $'bad\xff\xfeutf8'; do
  printf '%s' "$n" > "$d/name$((i++))"
done

# The small third-party samples, when present.
fixtures="$root/../shared/fixtures"
if [ -d "$fixtures" ]; then
  add() {  # target, find -iname patterns...; libFuzzer reads corpus folders recursively
    local target=$1; shift
    local args=() p
    for p in "$@"; do args+=(-o -iname "$p"); done
    mkdir -p "$out/$target/fixtures"
    (cd "$fixtures" && find . -type f -size -64k \( -false "${args[@]}" \) -print0 |
      xargs -0 -r cp --parents -t "$out/$target/fixtures")
  }
  add fuzz_open_zip '*.zip' '*.jar'
  add fuzz_open_7z '*.7z'
  add fuzz_open_tar '*.tar'
  add fuzz_open_targz '*.tar.gz' '*.tgz' '*.gz'
  add fuzz_open_tarxz '*.tar.xz' '*.txz' '*.xz'
  add fuzz_open_rar '*.rar' '*.r0?'
  add fuzz_rar_headers '*.rar'
  add fuzz_rar_set '*.rar'
  add fuzz_rar_unpack3 '*.rar'
  add fuzz_rar_unpack5 '*.rar'
  add fuzz_rar_unpack20 '*.rar'
  add fuzz_sfv '*.sfv'
fi
for t in "$out"/*; do echo "seeds: $(basename "$t"): $(find "$t" -type f | wc -l)"; done
