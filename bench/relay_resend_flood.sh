#!/usr/bin/env bash
# What one client's re-sends of an answered prompt cost the store: one
# signed-out socket sends FRAMES re-sends (default 400,000, about 21 MB) of a
# prompt it asked under a ticket of its own choosing, and a ping; the store's
# resident memory before, its peak (VmHWM) and after are printed, with the
# time until the last reply. STORE=path measures another build of the store.
set -euo pipefail
FRAMES=${FRAMES:-400000}
NAME=relay_resend_flood
source "$(dirname "$0")/relay_setup.bash"
kib() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }

ASSISTANT_PORT=$(free_port)
node "$PEER" assistant "$ASSISTANT_PORT" 0 >"$WORK/assistant.out" 2>/dev/null &
PIDS+=($!)
for _ in $(seq 1 100); do grep -q ready "$WORK/assistant.out" 2>/dev/null && break; sleep 0.1; done
mkdir -p "$WORK/data"
"$STORE" --listen 127.0.0.1:0 --data "$WORK/data" --assistant-url "http://127.0.0.1:$ASSISTANT_PORT" \
  >"$WORK/address" 2>"$WORK/store.log" &
STORE_PID=$!
PIDS+=("$STORE_PID")
for _ in $(seq 1 1200); do [ -s "$WORK/address" ] && break; sleep 0.1; done
ORIGIN=$(head -n 1 "$WORK/address")
[[ "$ORIGIN" = http* ]] || ORIGIN="http://$ORIGIN"
before=$(kib "$STORE_PID" VmRSS)
result=$(node "$PEER" flood "$ORIGIN" "$FRAMES")
echo "$result rss_before_kib $before rss_peak_kib $(kib "$STORE_PID" VmHWM) rss_after_kib $(kib "$STORE_PID" VmRSS)"
