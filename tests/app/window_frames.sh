#!/usr/bin/env bash
# Under a real window manager on a 1366x768 screen, every window the
# application opens keeps its whole frame on the screen, and no new window
# covers another exactly: the windows of two files opened at once,
# then new windows from Ctrl+N pressed quickly, one after the other, and slowly.
# The frame of each window is what the window manager reports in
# _NET_FRAME_EXTENTS around the window's client area.
# Skips (exit 77) only when the X server cannot start.
# Usage: window_frames.sh APPLICATION DOCUMENT
set -uo pipefail
app=$1
document=$2
work=$(mktemp -d)
pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null
    wait "${pids[i]}" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
# Nothing answers there: the application must not reach a store while it runs.
export QUILLMARSH_REST_URL=http://127.0.0.1:9 QUILLMARSH_WEB_URL=http://127.0.0.1:9 QUILLMARSH_IMAGE_URL=http://127.0.0.1:9/
export QUILLMARSH_CHAT_URL=ws://127.0.0.1:9/websocket
# The application quits with its windows up, which is not what this test looks at.
export ASAN_OPTIONS="${ASAN_OPTIONS:-} detect_leaks=0"
# Generous, for a busy machine; each wait ends as soon as its condition holds.
bound=45

fail() {
  echo "FAIL: $*" >&2
  describe >&2
  echo "--- application output" >&2
  tail -n 30 "$work/app.log" >&2
  exit 1
}

if ! command -v Xvfb >/dev/null; then
  echo "skipped: Xvfb is not installed, so no X server can start"
  exit 77
fi
for tool in openbox xdotool xprop xwininfo wmctrl; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done

Xvfb -displayfd 3 -screen 0 1366x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 $((bound * 10))); do
  [ -s "$work/display" ] && break
  kill -0 "${pids[0]}" 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$work/display" ]; then
  echo "skipped: Xvfb cannot start here: $(tail -n 3 "$work/xvfb.log" | tr '\n' ' ')"
  exit 77
fi
export DISPLAY=:$(head -n 1 "$work/display")

openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 $((bound * 10))); do
  xprop -root _NET_SUPPORTED 2>/dev/null | grep -q _NET_FRAME_EXTENTS && break
  sleep 0.1
done
xprop -root _NET_SUPPORTED 2>/dev/null | grep -q _NET_FRAME_EXTENTS || { cat "$work/openbox.log"; echo "FAIL: openbox did not start" >&2; exit 1; }
read -r area_x area_y area_w area_h < <(xprop -root -notype _NET_WORKAREA | sed 's/.*= //; s/,//g' | cut -d' ' -f1-4)

files=()
for name in first second; do
  cp "$document" "$work/$name.quillmarsh"
  files+=("$work/$name.quillmarsh")
done
QT_QPA_PLATFORM=xcb "$app" "${files[@]}" >"$work/app.log" 2>&1 &
app_pid=$!
pids+=($app_pid)

windows() { wmctrl -lp 2>/dev/null | awk -v pid="$app_pid" '$3 == pid { print $1 }'; }

# One line per window: id, the frame's x y width height, whether the window
# may grow yet (its size limits differ), or "unframed".
frames() {
  local id
  for id in $(windows); do
    { xprop -id "$id" _NET_FRAME_EXTENTS WM_NORMAL_HINTS; xwininfo -id "$id"; } 2>/dev/null | awk -v id="$id" '
      /^_NET_FRAME_EXTENTS/ { gsub(",", ""); l = $3; r = $4; t = $5; b = $6; framed = 1 }
      /minimum size:/ { minimum = $NF " " $(NF - 2) } /maximum size:/ { maximum = $NF " " $(NF - 2) }
      /Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF }
      /^ *Width:/ { w = $NF } /^ *Height:/ { h = $NF }
      END {
        if (!framed) { print id, "unframed"; exit }
        print id, x - l, y - t, w + l + r, h + t + b, minimum != maximum ? "grown" : "held"
      }'
  done
}

describe() {
  echo "screen work area: $area_x,$area_y ${area_w}x$area_h; frames (id x y width height):"
  frames | sed 's/^/  /'
}

# How many of the windows have their whole frame inside the work area.
whole() {
  awk -v ax="$area_x" -v ay="$area_y" -v aw="$area_w" -v ah="$area_h" \
    'NF == 6 && $2 >= ax && $3 >= ay && $2 + $4 <= ax + aw && $3 + $5 <= ay + ah { n++ } END { print n + 0 }' <<<"$1"
}

# Waits until there are `count` windows, each framed, past its first size
# step, whole, at a frame of its own, and the same on two looks in a row.
settled() {
  local count=$1 previous="" now deadline=$((SECONDS + bound))
  while [ $SECONDS -lt $deadline ]; do
    now=$(frames)
    if [ "$(grep -c . <<<"$now")" -eq "$count" ] && ! grep -qE 'unframed|held' <<<"$now" &&
      [ "$(whole "$now")" -eq "$count" ] && [ "$(cut -d' ' -f2-5 <<<"$now" | sort | uniq -d)" = "" ]; then
      [ "$now" = "$previous" ] && return 0
      previous=$now
      sleep 0.3
      continue
    fi
    previous=""
    kill -0 "$app_pid" 2>/dev/null || fail "the application ended"
    sleep 0.1
  done
  fail "$count windows, each whole on the screen and at a frame of its own, did not show up within ${bound}s"
}

# Presses Ctrl+N in the window opened last.
new_window() {
  local last
  last=$(windows | tail -n 1)
  timeout 10 xdotool windowactivate --sync "$last" 2>/dev/null || xdotool windowfocus "$last"
  local keys=()
  for _ in $(seq 1 "$1"); do keys+=(ctrl+n); done
  xdotool key --delay 0 --clearmodifiers "${keys[@]}"
}

opened=${#files[@]}
settled "$opened"
echo "two files at once: $opened windows whole"
new_window 3
opened=$((opened + 3))
settled "$opened"
echo "Ctrl+N three times at once: $opened windows whole"
for _ in 1 2; do
  new_window 1
  opened=$((opened + 1))
  settled "$opened"
done
echo "Ctrl+N twice, each after the last window settled: $opened windows whole"
final=$(frames)
describe
echo "windows opened: $opened, frames whole: $(whole "$final")"
