#!/usr/bin/env bash
# Cold start until the first window is mapped, for the application on the
# example snippet and for a bare QMainWindow, in the same X server; then the
# application's resident memory with the example open.
set -euo pipefail
BUILD=${BUILD:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
[[ "$BUILD" = /* ]] || BUILD="$ROOT/$BUILD"
APP="$BUILD/src/app/quillmarsh"
MINIMAL="$BUILD/bench/minimal_window"
EXAMPLE="$ROOT/examples/hello.quillmarsh"
RUNS=${RUNS:-9}
for exe in "$APP" "$MINIMAL"; do
  [ -x "$exe" ] || { echo "startup_vs_minimal: $exe is not built"; exit 0; }
done

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1400x1100x24" env BUILD="$BUILD" RUNS="$RUNS" bash "$0"
fi

# Milliseconds from exec until a visible window with the given name exists.
time_to_map() {
  local name=$1; shift
  local start end pid
  start=$(date +%s%N)
  XDG_CACHE_HOME=$(mktemp -d) "$@" >/dev/null 2>&1 &
  pid=$!
  # An outside probe every 5 ms (xdotool's own --sync polls only twice a second).
  until xdotool search --onlyvisible --name "$name" >/dev/null 2>&1; do sleep 0.005; done
  end=$(date +%s%N)
  if [ "${KEEP:-0}" = 1 ]; then echo "$pid"; return; fi
  kill "$pid"; wait "$pid" 2>/dev/null || true
  echo $(( (end - start) / 1000000 ))
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : int((a[NR/2]+a[NR/2+1])/2)}'; }

time_to_map MinimalWindow "$MINIMAL" >/dev/null # warm the file cache for both
time_to_map QuillMarsh "$APP" "$EXAMPLE" >/dev/null
app_times=(); minimal_times=()
for _ in $(seq "$RUNS"); do
  minimal_times+=("$(time_to_map MinimalWindow "$MINIMAL")")
  app_times+=("$(time_to_map QuillMarsh "$APP" "$EXAMPLE")")
done
app_ms=$(printf '%s\n' "${app_times[@]}" | median)
minimal_ms=$(printf '%s\n' "${minimal_times[@]}" | median)
ratio=$(awk -v a="$app_ms" -v m="$minimal_ms" 'BEGIN {printf "%.2f", (m > 0) ? a / m : 0}')
echo "startup (median of $RUNS, ms): quillmarsh ${app_ms} (${app_times[*]}), minimal window ${minimal_ms} (${minimal_times[*]}), ratio ${ratio}"

pid=$(KEEP=1 time_to_map QuillMarsh "$APP" "$EXAMPLE")
sleep 2
rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
kill "$pid"; wait "$pid" 2>/dev/null || true
echo "resident memory with the example open: $((rss_kb / 1024)) MiB (${rss_kb} kB)"
