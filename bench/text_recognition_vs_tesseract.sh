#!/usr/bin/env bash
# Text recognition of 16 pictures (3 lines each), whole processes timed the
# same way (/usr/bin/time: wall, user + system CPU of the process tree):
#   ours     recognize_pictures on all 16 in one process (pictures in parallel)
#   cli x1   the tesseract tool, single-threaded, one picture after another
#   cli x8   the tesseract tool, single-threaded, 8 processes in parallel
# The first run of each side is reported as cold, then the median of RUNS warm
# runs. Also counts the lines each side reads exactly (of 48).
set -euo pipefail
BUILD=${BUILD:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
[[ "$BUILD" = /* ]] || BUILD="$ROOT/$BUILD"
TOOL=${TOOL:-$BUILD/bench/recognize_pictures}
RUNS=${RUNS:-5}
[ -x "$TOOL" ] || { echo "text_recognition_vs_tesseract: $TOOL is not built"; exit 0; }
command -v tesseract >/dev/null || { echo "text_recognition_vs_tesseract: tesseract is not installed"; exit 0; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
"$TOOL" --write "$WORK"
PICTURES=("$WORK"/text*.png)

ours() { "$TOOL" "${PICTURES[@]}" 2>/dev/null; }
cli_serial() { for p in "${PICTURES[@]}"; do OMP_THREAD_LIMIT=1 tesseract "$p" stdout 2>/dev/null; done; }
cli_parallel() {
  printf '%s\n' "${PICTURES[@]}" | OMP_THREAD_LIMIT=1 xargs -P 8 -I{} sh -c 'tesseract "$1" stdout 2>/dev/null > "$1.txt"' _ {}
  for p in "${PICTURES[@]}"; do cat "$p.txt"; done
}

# "wall cpu" in seconds for one run of a side; its output goes to $WORK/<side>.out
measure() {
  local side=$1
  /usr/bin/time -f "%e %U %S" -o "$WORK/time" bash -c "$(declare -f "$side"); TOOL='$TOOL'; PICTURES=(${PICTURES[*]}); $side" \
    > "$WORK/$side.out"
  awk '{printf "%.2f %.2f\n", $1, $2 + $3}' "$WORK/time"
}

exact_lines() { grep -cxFf "$WORK/expected.txt" "$WORK/$1.out" || true; }
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

echo "text recognition, 16 pictures of 1200x400 with 3 lines, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
for side in ours cli_serial cli_parallel; do
  read -r cold_wall cold_cpu < <(measure "$side")
  walls=(); cpus=()
  for _ in $(seq "$RUNS"); do
    read -r w c < <(measure "$side")
    walls+=("$w"); cpus+=("$c")
  done
  wall=$(printf '%s\n' "${walls[@]}" | median)
  cpu=$(printf '%s\n' "${cpus[@]}" | median)
  printf '  %-13s cold: wall %5.2f s cpu %5.2f s | warm median of %d: wall %5.2f s cpu %5.2f s | lines read exactly %d/48\n' \
    "$side" "$cold_wall" "$cold_cpu" "$RUNS" "$wall" "$cpu" "$(exact_lines "$side")"
  eval "${side}_wall=$wall ${side}_cpu=$cpu"
done
awk -v ow="$ours_wall" -v oc="$ours_cpu" -v sw="$cli_serial_wall" -v sc="$cli_serial_cpu" -v pw="$cli_parallel_wall" \
  'BEGIN {printf "  ratios (warm): cpu ours/cli x1 %.2f, wall ours/cli x1 %.2f, wall ours/cli x8 %.2f\n", oc/sc, ow/sw, ow/pw}'
