#!/usr/bin/env bash
# Opening a ZIP of 100,000 entries in the graphical program's main window against `corvexia list`
# on the same archive: the list should be shown within 1.5 times the listing's time, and the UI
# thread's event loop should never go more than one frame (16 ms) without a turn, both for a first
# opening and for one that replaces the archive shown. Usage: bench/gui_open.sh [work folder]
# Builds into build-bench/ (Release, benchmarks on) and keeps the archive in the work folder.
set -euo pipefail
cd "$(dirname "$0")/.."
work="${1:-/tmp/corvexia-gui-open-bench}"
mkdir -p "$work"

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVEXIA_BUILD_BENCH=ON -DCORVEXIA_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j4 --target gui_open_bench corvexia >/dev/null

archive="$work/entries.zip"
if [ ! -f "$archive" ]; then
  echo "making $archive (100,000 small files in 1,000 folders)..."
  python3 - "$archive" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:
    for d in range(1000):
        for f in range(100):
            z.writestr(f"tree/part{d // 100}/folder{d:04}/file{f:03}.txt", f"{d}/{f}\n")
PY
fi
ls -l "$archive"

export QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software
export XDG_STATE_HOME="$work/state" XDG_CONFIG_HOME="$work/config"

best() { sort -n | head -1; }
echo "corvexia list (best of 3):"
list_ms=$(for _ in 1 2 3; do
  start=$(date +%s%N)
  build-bench/cli/corvexia list "$archive" >/dev/null
  echo $(( ($(date +%s%N) - start) / 1000000 ))
done | best)
echo "  ${list_ms} ms"

echo "graphical open (best of 3 first openings, then 3 that replace the archive shown):"
shown=() gaps=()
for mode in "" "" "" --again --again --again; do
  out=$(build-bench/bench/gui_open_bench $mode "$archive")
  shown+=("$(echo "$out" | sed -n 's/^list shown: \([0-9.]*\) ms$/\1/p')")
  gaps+=("$(echo "$out" | sed -n 's/^longest event-loop gap: \([0-9.]*\) ms$/\1/p')")
  echo "$out" | sed 's/^/  /'
done
shown_ms=$(printf '%s\n' "${shown[@]}" | sort -g | head -1)
gap_ms=$(printf '%s\n' "${gaps[@]}" | sort -g | tail -1)
echo "list shown: ${shown_ms} ms, $(echo "scale=2; $shown_ms / $list_ms" | bc)x the listing (target at most 1.5x)"
echo "longest event-loop gap over all runs: ${gap_ms} ms (target at most 16 ms)"
