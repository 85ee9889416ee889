#!/usr/bin/env bash
# What the progress bar costs `corvexia extract`: the same ZIP (20,000 files of 1-16 KiB, so the
# bar is advanced very often, from several workers) extracted keeping the archive, three ways:
# with the bar drawn on a terminal (through script(1)), with standard error redirected (no bar),
# and with -q. Each way runs three times; the best time is printed. The bar should cost nothing
# measurable: it redraws at most 20 times a second and its counters are atomics.
#
#   bench/cli_bars.sh [BUILD=build] [WORK=/tmp/corvexia-cli-bars]
set -euo pipefail
build=${1:-build}
work=${2:-/tmp/corvexia-cli-bars}
program="$(cd "$build" && pwd)/cli/corvexia"
[ -x "$program" ] || { echo "missing $program (build the corvexia target)" >&2; exit 2; }
mkdir -p "$work"
cd "$work"

if [ ! -e many.zip ]; then
  rm -rf many && mkdir many
  python3 - <<'PY'
import os, random
random.seed(7)
for i in range(20000):
    d = f"many/d{i % 64}"
    os.makedirs(d, exist_ok=True)
    with open(f"{d}/f{i}.bin", "wb") as f:
        f.write(random.randbytes((i * 7919) % 15360 + 1024))
PY
  (cd many && zip -q -0 -r ../many.zip .) && rm -rf many
fi

best() {
  local best_time="" t
  for _ in 1 2 3; do
    rm -rf many
    /usr/bin/time -f %e -o time.txt "$@" > /dev/null 2>&1
    t=$(tail -1 time.txt)
    if [ -z "$best_time" ] || (( $(echo "$t < $best_time" | bc) )); then best_time=$t; fi
  done
  echo "$best_time"
}

bar=$(best script -qec "TERM=xterm '$program' extract many.zip --keep-archive" /dev/null)
redirected=$(best "$program" extract many.zip --keep-archive)
quiet=$(best "$program" -q extract many.zip --keep-archive)
rm -rf many
printf 'bar on a terminal %s s, standard error redirected %s s, -q %s s\n' "$bar" "$redirected" "$quiet"
