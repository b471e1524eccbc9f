#!/usr/bin/env bash
# The store's chat relay against talking to the assistant directly: the same
# Node client sends prompts one after another per chat, either through the
# store's /websocket or as the relay's own HTTP request to a local fake
# assistant (bench/relay_peer.js). Figures per message: p50/p99 latency on each
# side, the relay's overhead (p50 relay − p50 direct) and the store's CPU.
# Runs: a 0 ms assistant with 1 and 64 chats, a 500 ms assistant with 64 chats;
# the sides alternate, ROUNDS pairs each, the first pair after the store starts
# is the cold one. Then whether --assistant-concurrency holds (the assistant's
# most requests in flight) and queued prompts get their tickets.
# STORE=path compares another build of the store.
set -euo pipefail
ROUNDS=${ROUNDS:-3}
NAME=relay_vs_direct
source "$(dirname "$0")/relay_setup.bash"

start_assistant() { # delay_ms
  ASSISTANT_PORT=$(free_port)
  node "$PEER" assistant "$ASSISTANT_PORT" "$1" >"$WORK/assistant.out" 2>"$WORK/assistant.err" &
  ASSISTANT_PID=$!
  PIDS+=("$ASSISTANT_PID")
  for _ in $(seq 1 100); do grep -q ready "$WORK/assistant.out" 2>/dev/null && break; sleep 0.1; done
  grep -q ready "$WORK/assistant.out" || { echo "relay_vs_direct: the assistant did not start" >&2; exit 1; }
}
stop_assistant() { kill "$ASSISTANT_PID"; wait "$ASSISTANT_PID" 2>/dev/null || true; }

start_store() { # concurrency
  mkdir -p "$WORK/data"
  "$STORE" --listen 127.0.0.1:0 --data "$WORK/data" --assistant-url "http://127.0.0.1:$ASSISTANT_PORT" \
    --assistant-concurrency "$1" >"$WORK/address" 2>"$WORK/store.log" &
  STORE_PID=$!
  PIDS+=("$STORE_PID")
  for _ in $(seq 1 1200); do
    [ -s "$WORK/address" ] && break
    kill -0 "$STORE_PID" 2>/dev/null || break
    sleep 0.1
  done
  ORIGIN=$(head -n 1 "$WORK/address")
  if [ -z "$ORIGIN" ]; then
    local state=running
    kill -0 "$STORE_PID" 2>/dev/null || { wait "$STORE_PID" && state="exited 0" || state="exited $?"; }
    echo "relay_vs_direct: the store did not start ($state)" >&2
    cat "$WORK/store.log" >&2
    exit 1
  fi
}
stop_store() { kill "$STORE_PID"; wait "$STORE_PID" 2>/dev/null || true; rm -rf "$WORK/data"; }

cpu_us() { awk -v t="$(getconf CLK_TCK)" '{print int(($14 + $15) * 1000000 / t)}' "/proc/$1/stat"; }

# One client run; its figures line in $LINE. A failing client fails the benchmark.
client() { # mode target chats messages
  local status=0
  LINE=$(node "$PEER" "$@" 2>"$WORK/client.err") || status=$?
  if [ "$status" -ne 0 ] || [[ "$LINE" != messages* ]]; then
    echo "relay_vs_direct: the $1 client failed (status $status): $LINE" >&2
    cat "$WORK/client.err" >&2
    exit 1
  fi
}
field() { awk -v k="$1" '{for (i = 1; i < NF; ++i) if ($i == k) print $(i + 1)}' <<<"$2"; }

scenario() { # label delay_ms chats messages
  local label=$1 delay=$2 chats=$3 messages=$4
  start_assistant "$delay"
  start_store "$chats"
  local round relay direct before after cpu
  for round in $(seq 1 "$ROUNDS"); do
    local temperature=warm
    [ "$round" = 1 ] && temperature=cold
    before=$(cpu_us "$STORE_PID")
    client relay "$ORIGIN" "$chats" "$messages"
    relay=$LINE
    after=$(cpu_us "$STORE_PID")
    cpu=$(( (after - before) / $(field messages "$relay") ))
    client direct "http://127.0.0.1:$ASSISTANT_PORT/v1/chat/completions" "$chats" "$messages"
    direct=$LINE
    local rp50 dp50
    rp50=$(field p50_us "$relay")
    dp50=$(field p50_us "$direct")
    printf '%-22s %-4s relay p50 %7s us p99 %7s us | direct p50 %7s us p99 %7s us | overhead %6s us (%s x) | store CPU %5s us/msg | load %s\n' \
      "$label" "$temperature" "$rp50" "$(field p99_us "$relay")" "$dp50" "$(field p99_us "$direct")" \
      "$(( rp50 - dp50 ))" "$(awk -v r="$rp50" -v d="$dp50" 'BEGIN {printf "%.3f", r / d}')" "$cpu" \
      "$(cut -d' ' -f1-3 /proc/loadavg)"
  done
  stop_store
  stop_assistant
}

printf 'machine: %s cores, load average %s\n' "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
scenario "0 ms assistant, 1 chat" 0 1 ${MESSAGES_ONE:-2000}
scenario "0 ms assistant, 64" 0 64 ${MESSAGES_MANY:-100}
scenario "500 ms assistant, 64" 500 64 ${MESSAGES_SLOW:-6}

# The concurrency option holds, and prompts past it wait with a ticket.
start_assistant 500
start_store 8
kill -USR2 "$ASSISTANT_PID"
client relay "$ORIGIN" 24 2
sleep 0.2
kill -USR2 "$ASSISTANT_PID"
sleep 0.2
most=$(grep 'most in flight' "$WORK/assistant.err" | tail -n 1 | awk '{print $NF}')
tickets=$(field tickets "$LINE")
printf 'concurrency 8, 24 chats x 2 prompts: most in flight at the assistant %s, tickets %s, p50 %s us\n' \
  "$most" "$tickets" "$(field p50_us "$LINE")"
[ "$most" = 8 ] || { echo "relay_vs_direct: --assistant-concurrency 8 held $most requests at once" >&2; exit 1; }
[ "$tickets" -gt 0 ] || { echo "relay_vs_direct: no queued prompt got a ticket" >&2; exit 1; }
stop_store
stop_assistant
