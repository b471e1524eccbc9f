#!/usr/bin/env bash
# Text recognition of 16 pictures (3 lines each), whole processes timed the
# same way (/usr/bin/time: wall, user + system CPU of the process tree):
#   ours     recognize_pictures on all 16 in one process (pictures in parallel)
#   cli x1   the tesseract tool, single-threaded, one picture after another
#   cli x8   the tesseract tool, single-threaded, 8 processes in parallel
# The first run of each side is reported as cold, then the median of RUNS warm
# runs, the sides taking turns; a failing run stops the comparison. Also
# counts the lines each side reads exactly (of 48).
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

source "$ROOT/bench/measure.sh"
MEASURE_DIR=$WORK
# One run of a side, its "wall user system" appended to the array named
# <side>_runs; its output is kept in $WORK/<side>.out.
SIDES=(ours cli_serial cli_parallel)
measure() {
  local side=$1
  measure_into "${side}_runs" "%e %U %S" bash -c "set -euo pipefail; $(declare -f "$side"); TOOL='$TOOL'; PICTURES=(${PICTURES[*]}); $side"
  cp "$WORK/stdout" "$WORK/$side.out"
}
wall_cpu() { awk '{printf "%.2f %.2f\n", $1, $2 + $3}' <<< "$1"; }

exact_lines() { grep -cxFf "$WORK/expected.txt" "$WORK/$1.out" || true; }

echo "text recognition, 16 pictures of 1200x400 with 3 lines, $(nproc) cores, load $(load_average)"
ours_runs=(); cli_serial_runs=(); cli_parallel_runs=()
for side in "${SIDES[@]}"; do measure "$side"; done # cold: the first run of each
for _ in $(seq "$RUNS"); do                          # warm: the sides take turns
  for side in "${SIDES[@]}"; do measure "$side"; done
done
for side in "${SIDES[@]}"; do
  declare -n runs="${side}_runs"
  read -r cold_wall cold_cpu < <(wall_cpu "${runs[0]}")
  warm=()
  for run in "${runs[@]:1}"; do warm+=("$(wall_cpu "$run")"); done
  unset -n runs
  wall=$(col 1 "${warm[@]}")
  cpu=$(col 2 "${warm[@]}")
  printf '  %-13s cold: wall %5.2f s cpu %5.2f s | warm median of %d: wall %5.2f s cpu %5.2f s | lines read exactly %d/48\n' \
    "$side" "$cold_wall" "$cold_cpu" "$RUNS" "$wall" "$cpu" "$(exact_lines "$side")"
  eval "${side}_wall=$wall ${side}_cpu=$cpu"
done
awk -v ow="$ours_wall" -v oc="$ours_cpu" -v sw="$cli_serial_wall" -v sc="$cli_serial_cpu" -v pw="$cli_parallel_wall" \
  'BEGIN {printf "  ratios (warm): cpu ours/cli x1 %.2f, wall ours/cli x1 %.2f, wall ours/cli x8 %.2f\n", oc/sc, ow/sw, ow/pw}'
