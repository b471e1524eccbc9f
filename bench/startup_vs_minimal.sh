#!/usr/bin/env bash
# Cold start until the first window is mapped, for the application on the
# example snippet, for a bare QMainWindow and for a QMainWindow with a menu
# bar and a few text widgets, in the same X server; then the application's
# resident memory with the example open. The polling probe costs some
# milliseconds per look; where the preload probe is built, the time until
# each program asks for its window to be mapped is printed too. Without a
# session bus, Qt's accessibility starts one for every program that shows
# text; the figures are then taken again inside one bus, as in a desktop
# session.
set -euo pipefail
BUILD=${BUILD:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
[[ "$BUILD" = /* ]] || BUILD="$ROOT/$BUILD"
APP="$BUILD/src/app/quillmarsh"
MINIMAL="$BUILD/bench/minimal_window"
PROBE="$BUILD/bench/libmap_exit_probe.so"
EXAMPLE="$ROOT/examples/hello.quillmarsh"
RUNS=${RUNS:-9}
for exe in "$APP" "$MINIMAL"; do
  [ -x "$exe" ] || { echo "startup_vs_minimal: $exe is not built"; exit 0; }
done

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1400x1100x24" env BUILD="$BUILD" RUNS="$RUNS" bash "$0"
fi

fail() { echo "startup_vs_minimal: $*" >&2; exit 1; }

# Milliseconds from exec until a visible window with the given name exists,
# in TIMED_MS; the program stays running with KEEP=1 (its pid in TIMED_PID).
# A program that ends before its window shows stops the comparison.
time_to_map() {
  local name=$1; shift
  local start end pid
  start=$(date +%s%N)
  XDG_CACHE_HOME=$(mktemp -d) "$@" >/dev/null 2>&1 &
  pid=$!
  # An outside probe every 5 ms (xdotool's own --sync polls only twice a second).
  until xdotool search --onlyvisible --name "$name" >/dev/null 2>&1; do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" || true; fail "$* ended before its window showed"; }
    sleep 0.005
  done
  end=$(date +%s%N)
  TIMED_MS=$(( (end - start) / 1000000 ))
  TIMED_PID=$pid
  if [ "${KEEP:-0}" = 1 ]; then return; fi
  kill "$pid"; wait "$pid" 2>/dev/null || true
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : int((a[NR/2]+a[NR/2+1])/2)}'; }

# Milliseconds from exec until the program asks for its first window to be
# mapped (the probe ends it there with status 0), in TIMED_MS; the name is not needed.
time_to_map_request() {
  local start end status=0
  shift
  start=$(date +%s%N)
  XDG_CACHE_HOME=$(mktemp -d) LD_PRELOAD="$PROBE" "$@" >/dev/null 2>&1 || status=$?
  end=$(date +%s%N)
  [ "$status" -eq 0 ] || fail "$* exited with status $status before asking for its window"
  TIMED_MS=$(( (end - start) / 1000000 ))
}

# Runs the application and a reference program in turn RUNS times with the
# timer and prints the medians: compare LABEL TIMER NAME COMMAND...
compare() {
  local label=$1 timer=$2 name=$3 app_times=() reference_times=() app_ms reference_ms ratio
  shift 3
  for _ in $(seq "$RUNS"); do
    "$timer" "$name" "$@"
    reference_times+=("$TIMED_MS")
    "$timer" QuillMarsh "$APP" "$EXAMPLE"
    app_times+=("$TIMED_MS")
  done
  app_ms=$(printf '%s\n' "${app_times[@]}" | median)
  reference_ms=$(printf '%s\n' "${reference_times[@]}" | median)
  ratio=$(awk -v a="$app_ms" -v m="$reference_ms" 'BEGIN {printf "%.2f", (m > 0) ? a / m : 0}')
  echo "$label (median of $RUNS, ms): quillmarsh ${app_ms} (${app_times[*]}), $name ${reference_ms} (${reference_times[*]}), ratio ${ratio}"
}

measure() {
  echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
  time_to_map MinimalWindow "$MINIMAL" # warm the file cache for all
  time_to_map TextWindow "$MINIMAL" --text
  time_to_map QuillMarsh "$APP" "$EXAMPLE"
  compare startup time_to_map MinimalWindow "$MINIMAL"
  compare startup time_to_map TextWindow "$MINIMAL" --text
  if [ -f "$PROBE" ]; then
    compare "until the map request" time_to_map_request MinimalWindow "$MINIMAL"
    compare "until the map request" time_to_map_request TextWindow "$MINIMAL" --text
  fi
}

if [ "${1:-}" = measure ]; then
  measure
  exit 0
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-run-session >/dev/null; then
  echo "without a session bus:"
  measure
  echo "inside one session bus:"
  dbus-run-session -- env BUILD="$BUILD" RUNS="$RUNS" bash "$0" measure 2>&1 | { grep -v '^dbus-daemon' || true; }
else
  measure
fi

KEEP=1 time_to_map QuillMarsh "$APP" "$EXAMPLE"
pid=$TIMED_PID
sleep 2
rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
kill "$pid"; wait "$pid" 2>/dev/null || true
echo "resident memory with the example open: $((rss_kb / 1024)) MiB (${rss_kb} kB)"
