#!/usr/bin/env bash
# What one client's re-sends of an answered prompt cost the store: one
# signed-out socket sends FRAMES re-sends (default 400,000, about 21 MB) of a
# prompt it asked under a ticket of its own choosing, and a ping; the store's
# resident memory before, its peak (VmHWM) and after are printed, with the
# time until the last reply. STORE=path measures another build of the store.
set -euo pipefail
BUILD=${BUILD:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
[[ "$BUILD" = /* ]] || BUILD="$ROOT/$BUILD"
STORE=${STORE:-"$BUILD/src/service/quillmarsh-store"}
FRAMES=${FRAMES:-400000}
[ -x "$STORE" ] || { echo "relay_resend_flood: $STORE is not built"; exit 0; }

node_modules="$BUILD/bench-node"
if [ ! -d "$node_modules/node_modules/ws" ]; then
  mkdir -p "$node_modules"
  (cd "$node_modules" && npm install --no-audit --no-fund --silent ws@8 >/dev/null)
fi
export NODE_PATH="$node_modules/node_modules"
PEER="$ROOT/bench/relay_peer.js"

WORK=$(mktemp -d -p "$( [ -d /dev/shm ] && [ -w /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")")
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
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
