# Shared by the in-place benchmark scripts; sourced after the script defines used(), which prints
# the bytes its files take.

# Waits until freed blocks are accounted for (deletions on a volume with discard lag behind).
settle() {
  sync
  local a b
  for _ in $(seq 1 30); do
    a=$(used); sleep 1; b=$(used)
    [ "$a" = "$b" ] && break
  done
}
