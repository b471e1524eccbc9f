#!/usr/bin/env bash
# Load on quillmarsh-store with 10,000 published snippets, on SQLite and on a
# throwaway PostgreSQL cluster: requests per second and p50/p99 latency of the
# newest-snippets listing and of a search, at 1 and 64 connections (wrk on
# loopback, DURATION seconds each); then sign-in throughput with the default
# (memory-hard) password hash. The first listing run after start is the cold one.
# Side by side on the same SQLite file (SIDE_BY_SIDE=0 skips it): a Node.js
# http + better-sqlite3 peer doing the same query and envelope (1 process at 1
# connection, 4 at 64), and nginx serving the same JSON as a static file;
# requests per second, p50 and server CPU per request, sides alternated.
# STORE=path compares another build of the store (e.g. an older one).
# OLD_BUILD=dir (a build of an older commit, with its quillmarsh-store and
# store_seed) puts that store in the side by side too, on a copy of the same
# database made by its own store_seed (this store upgrades its copy at start),
# alternated with ours. SIDE_BY_SIDE_ONLY=1 runs only the side by side.
set -euo pipefail
BUILD=${BUILD:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
[[ "$BUILD" = /* ]] || BUILD="$ROOT/$BUILD"
STORE=${STORE:-"$BUILD/src/service/quillmarsh-store"}
SIDE_BY_SIDE=${SIDE_BY_SIDE:-1}
SIDE_BY_SIDE_ONLY=${SIDE_BY_SIDE_ONLY:-0}
OLD_BUILD=${OLD_BUILD:-}
SEED="$BUILD/bench/store_seed"
COUNT=${COUNT:-10000}
DURATION=${DURATION:-10}
for exe in "$STORE" "$SEED" ${OLD_BUILD:+"$OLD_BUILD/src/service/quillmarsh-store" "$OLD_BUILD/bench/store_seed"}; do
  [ -x "$exe" ] || { echo "store_load: $exe is not built"; exit 0; }
done
# The benchmark's own tools (not build dependencies): wrk, and nginx for the static-file peer.
bench_packages=(wrk)
[ "$SIDE_BY_SIDE" = 1 ] && bench_packages+=(nginx)
for p in "${bench_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "$p" >/dev/null
  fi
done
command -v wrk >/dev/null || { echo "store_load: wrk is not installed"; exit 0; }

WORK=$(mktemp -d)
chmod 755 "$WORK"
STORE_PID=""
PG_BIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
as_postgres() { if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }
PEER_PIDS=()
cleanup() {
  [ -n "$STORE_PID" ] && kill "$STORE_PID" 2>/dev/null && wait "$STORE_PID" 2>/dev/null || true
  for pid in "${PEER_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -d "$WORK/pg/data" ] && as_postgres "$PG_BIN/pg_ctl" -D "$WORK/pg/data" stop -m immediate >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() { echo "store_load: $*" >&2; exit 1; }

start_store() { # arguments...
  start_store_of "$STORE" "$@"
}
start_store_of() { # executable arguments...
  local exe=$1
  shift
  # Files of its own: another store may still be writing to the last ones.
  STARTS=$(( ${STARTS:-0} + 1 ))
  local address="$WORK/address.$STARTS" log="$WORK/store.$STARTS.log"
  "$exe" --listen 127.0.0.1:0 "$@" >"$address" 2>"$log" &
  STORE_PID=$!
  for _ in $(seq 1 600); do
    [ -s "$address" ] && break
    kill -0 "$STORE_PID" 2>/dev/null || { wait "$STORE_PID" && status=0 || status=$?; STORE_PID=""
                                           fail "the store ended with status $status at start: $(cat "$log")"; }
    sleep 0.1
  done
  ORIGIN=$(head -n 1 "$address")
  [ -n "$ORIGIN" ] || fail "the store printed no address within a minute: $(cat "$log")"
}
stop_store() { kill "$STORE_PID"; wait "$STORE_PID" 2>/dev/null || true; STORE_PID=""; }

# A session token for the load: sign up and sign in once (a fresh signed-out
# token per request is not something wrk can make).
session_token() {
  local jwe
  jwe=$(python3 "$(dirname "$0")/store_token.py")
  curl -sf -H "Authorization: $jwe" -H 'Content-Type: application/json' \
    -d '{"email":"bench@bench.invalid","displayName":"Bench","password":"correct horse"}' \
    "$ORIGIN/api/signUpUsingEmail" >/dev/null
  curl -sf -H "Authorization: $jwe" -H 'Content-Type: application/json' \
    -d '{"email":"bench@bench.invalid","password":"correct horse"}' "$ORIGIN/api/signInUsingEmail" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["token"])'
}

# Fails the run unless wrk finished with requests and every one of them was answered 2xx.
check_wrk() { # label output
  local requests errors socket
  requests=$(awk '/requests in/ {print $1}' <<<"$2")
  errors=$(awk '/Non-2xx/ {print $NF}' <<<"$2")
  socket=$(grep -m1 'Socket errors' <<<"$2" || true)
  [ "${requests:-0}" -gt 0 ] && [ -z "$errors" ] || fail "$1 failed: $2"
  [ -z "$socket" ] || echo "store_load: $1: $socket" >&2
}

# wrk, summarised as: requests/s, p50, p99.
load() { # label connections url [script]
  local label=$1 connections=$2 url=$3 script=${4:-}
  local threads=$(( connections < 4 ? connections : 4 ))
  local out
  out=$(wrk -t"$threads" -c"$connections" -d"${DURATION}s" --timeout 30s --latency \
        -H "Authorization: $TOKEN" ${script:+-s "$script"} "$url")
  check_wrk "$ENGINE $label" "$out"
  local rps p50 p99
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '%-11s %-34s %3s conn %10s req/s  p50 %9s  p99 %9s  load %s\n' "$ENGINE" "$label" "$connections" "$rps" \
    "$p50" "$p99" "$(cut -d' ' -f1 /proc/loadavg)"
}

seed() { # store_seed database arguments...
  echo "seeding $COUNT snippets on $ENGINE..."
  local start=$SECONDS exe=$1
  shift
  "$exe" "$@" "$COUNT"
  # An older store_seed leaves every commit in SQLite's log: copied back, so
  # each store starts on the same file.
  if [ "$1" = --data ] && command -v sqlite3 >/dev/null; then
    sqlite3 "$2/store.sqlite" 'PRAGMA wal_checkpoint(TRUNCATE)' >/dev/null
  fi
  echo "  seeded in $(( SECONDS - start )) s"
}

run_engine() { # database arguments...
  seed "$SEED" "$@"
  start_store "$@"
  TOKEN=$(session_token)
  load "list limit=40 (cold)" 1 "$ORIGIN/rest/program?limit=40&start=0"
  for c in 1 64; do
    load "list limit=40" "$c" "$ORIGIN/rest/program?limit=40&start=0"
    load "search \"camera\" limit=40" "$c" "$ORIGIN/rest/program?limit=40&start=0&searchText=camera"
  done
  stop_store
}

printf 'machine: %s cores, load average %s\n' "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"

ENGINE=SQLite
mkdir -p "$WORK/sqlite"
if [ -n "$OLD_BUILD" ]; then
  # The older store's database, and a copy of it for ours, which upgrades it.
  mkdir -p "$WORK/old"
  seed "$OLD_BUILD/bench/store_seed" --data "$WORK/old"
  cp -a "$WORK/old/." "$WORK/sqlite/"
fi
if [ "$SIDE_BY_SIDE_ONLY" != 1 ]; then
  if [ -n "$OLD_BUILD" ]; then
    SEED=true run_engine --data "$WORK/sqlite"
  else
    run_engine --data "$WORK/sqlite"
  fi
elif [ -z "$OLD_BUILD" ]; then
  seed "$SEED" --data "$WORK/sqlite"
fi

# CPU seconds (user + system) of a process and its children, in microseconds.
cpu_us() { # pid
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    [ -r "/proc/$pid/stat" ] || continue
    total=$(( total + $(awk '{print $14 + $15}' "/proc/$pid/stat") ))
  done
  echo $(( total * 1000000 / $(getconf CLK_TCK) ))
}

# wrk against one server, with the server's CPU per request.
measure() { # side label connections pid url
  local side=$1 label=$2 connections=$3 pid=$4 url=$5
  local threads=$(( connections < 4 ? connections : 4 ))
  local before after out rps p50 requests cpu
  before=$(cpu_us "$pid")
  out=$(wrk -t"$threads" -c"$connections" -d"${DURATION}s" --timeout 30s --latency -H "Authorization: $TOKEN" "$url")
  after=$(cpu_us "$pid")
  check_wrk "$side $label" "$out"
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  cpu=$(( (after - before) / requests ))
  printf '%-7s %-22s %3s conn %10s req/s  p50 %9s  CPU %6s us/req  load %s\n' "$side" "$label" "$connections" \
    "$rps" "$p50" "$cpu" "$(cut -d' ' -f1 /proc/loadavg)"
  # For the ratios: side, what (list, search...), connections, req/s, p50 in microseconds, CPU per request.
  local kind=${label%% *}
  [[ "$label" != *cold* ]] || kind+="-cold"
  echo "$side $kind $connections $rps $(to_us "$p50") $cpu" >>"$WORK/results"
}

# wrk's "482.00us", "1.23ms" or "2.00s" in microseconds.
to_us() {
  awk -v t="$1" 'BEGIN { v = t + 0; if (t ~ /ms$/) v *= 1000; else if (t ~ /[0-9]s$/) v *= 1000000; printf "%d", v }'
}

# Ours against the Node peer from this one run: rates and p50 as the mean of
# our alternated runs, CPU per request likewise.
ratios() {
  awk '
    $2 == "list" || $2 == "search" {
      key = $2 " " $3; n[$1 " " key]++; rps[$1 " " key] += $4; p50[$1 " " key] += $5; cpu[$1 " " key] += $6; keys[key] = 1
    }
    END {
      split("ours node|old node|ours old", pairs, "|")
      for (key in keys) {
        for (p = 1; p in pairs; ++p) {
          split(pairs[p], side, " ")
          o = side[1] " " key; d = side[2] " " key
          if (!n[o] || !n[d]) continue
          printf "ratio   %-22s %s/%s: rate %.2fx  p50 %d vs %d us (%.2fx)  CPU/req %d vs %d us (%.2fx)\n", key " conn", \
            side[1], side[2], (rps[o] / n[o]) / (rps[d] / n[d]), p50[o] / n[o], p50[d] / n[d], \
            (p50[o] / n[o]) / (p50[d] / n[d]), cpu[o] / n[o], cpu[d] / n[d], (cpu[o] / n[o]) / (cpu[d] / n[d])
        }
      }
    }' "$WORK/results" | sort
}

start_node() { # processes port
  node "$ROOT/bench/store_node_peer.js" "$WORK/sqlite/store.sqlite" "$2" "$1" >"$WORK/node.out" 2>&1 &
  NODE_PID=$!
  PEER_PIDS+=("$NODE_PID")
  for _ in $(seq 1 100); do grep -q ready "$WORK/node.out" 2>/dev/null && break; sleep 0.1; done
}
stop_node() { kill "$NODE_PID"; wait "$NODE_PID" 2>/dev/null || true; }

side_by_side() {
  local node_modules="$BUILD/bench-node"
  if [ ! -d "$node_modules/node_modules/better-sqlite3" ]; then
    mkdir -p "$node_modules"
    # Built against the installed Node's own headers (no download of them).
    (cd "$node_modules" && npm_config_nodedir=/usr npm install --no-audit --no-fund --silent better-sqlite3@12 >/dev/null)
  fi
  export NODE_PATH="$node_modules/node_modules"
  local old_pid="" old_origin="" old_token=""
  if [ -n "$OLD_BUILD" ]; then
    start_store_of "$OLD_BUILD/src/service/quillmarsh-store" --data "$WORK/old"
    old_pid=$STORE_PID old_origin=$ORIGIN
    PEER_PIDS+=("$old_pid")
    old_token=$(session_token)
  fi
  start_store --data "$WORK/sqlite"
  TOKEN=$(session_token)
  local list="/rest/program?limit=40&start=0" search="/rest/program?limit=40&start=0&searchText=camera"
  : >"$WORK/results"
  echo "side by side: SQLite, $COUNT snippets, DURATION ${DURATION}s per run${OLD_BUILD:+; old: $OLD_BUILD}"
  # Cold: the first requests of a new process (no connection, statement or page kept yet).
  measure ours "list (cold)" 1 "$STORE_PID" "$ORIGIN$list"
  [ -z "$old_pid" ] || TOKEN=$old_token measure old "list (cold)" 1 "$old_pid" "$old_origin$list"
  mkdir -p "$WORK/static/rest"
  curl -sf -H "Authorization: $TOKEN" "$ORIGIN$list" >"$WORK/static/rest/program"
  chmod -R a+rX "$WORK/static"
  cat >"$WORK/nginx.conf" <<NGINX
worker_processes auto;
pid $WORK/nginx.pid;
error_log $WORK/nginx.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:18788;
    location = /rest/program { root $WORK/static; default_type application/json; }
  }
}
NGINX
  nginx -c "$WORK/nginx.conf" &
  local nginx_pid=$!
  PEER_PIDS+=("$nginx_pid")
  sleep 0.5
  for c in 1 64; do
    start_node $(( c == 1 ? 1 : 4 )) 18789
    measure node "list (cold)" "$c" "$NODE_PID" "http://127.0.0.1:18789$list"
    for kind in list search; do
      local path=$list; [ "$kind" = search ] && path=$search
      # Alternated: ours, the Node peer, ours again; with the older store,
      # ours, old, the Node peer, old, ours.
      measure ours "$kind" "$c" "$STORE_PID" "$ORIGIN$path"
      [ -z "$old_pid" ] || TOKEN=$old_token measure old "$kind" "$c" "$old_pid" "$old_origin$path"
      measure node "$kind ($(( c == 1 ? 1 : 4 )) proc)" "$c" "$NODE_PID" "http://127.0.0.1:18789$path"
      [ -z "$old_pid" ] || TOKEN=$old_token measure old "$kind" "$c" "$old_pid" "$old_origin$path"
      measure ours "$kind" "$c" "$STORE_PID" "$ORIGIN$path"
    done
    measure nginx "list (static file)" "$c" "$nginx_pid" "http://127.0.0.1:18788$list"
    stop_node
  done
  printf 'peak memory: ours %s KiB\n' "$(awk '/VmHWM/ {print $2}' "/proc/$STORE_PID/status")"
  [ -z "$old_pid" ] || printf 'peak memory: old %s KiB\n' "$(awk '/VmHWM/ {print $2}' "/proc/$old_pid/status")"
  ratios
  [ -z "$old_pid" ] || { kill "$old_pid"; wait "$old_pid" 2>/dev/null || true; }
  kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true
  stop_store
}
[ "$SIDE_BY_SIDE" = 1 ] && side_by_side

[ "$SIDE_BY_SIDE_ONLY" = 1 ] && exit 0

if [ -n "$PG_BIN" ]; then
  ENGINE=PostgreSQL
  mkdir -p "$WORK/pg/socket"
  [ "$(id -u)" = 0 ] && chown -R postgres:postgres "$WORK/pg"
  as_postgres "$PG_BIN/initdb" -D "$WORK/pg/data" -U postgres -A trust -E UTF8 --no-locale >/dev/null
  as_postgres "$PG_BIN/pg_ctl" -D "$WORK/pg/data" -l "$WORK/pg/server.log" -w \
    -o "-k $WORK/pg/socket -c listen_addresses='' -p 5432 -c max_connections=200" start >/dev/null
  as_postgres "$PG_BIN/createdb" -h "$WORK/pg/socket" -U postgres store
  run_engine --database "postgresql://postgres@/store?host=$WORK/pg/socket"
else
  echo "PostgreSQL is not installed: skipped"
fi

# Sign-in: the default Argon2id hash dominates; its cost alone is measured by
# bench_service_password.
# Attempt limits raised far past the load: the run measures hashing, not the
# store's refusal of too many sign-ins.
ENGINE=SQLite
mkdir -p "$WORK/signin"
start_store --data "$WORK/signin" --sign-in-attempts-per-address 100000000 --sign-in-attempts-per-email 100000000
TOKEN=$(session_token)
cat >"$WORK/signin.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"email":"bench@bench.invalid","password":"correct horse"}'
wrk.headers["Content-Type"] = "application/json"
LUA
for c in 1 8; do
  load "sign-in (Argon2id interactive)" "$c" "$ORIGIN/api/signInUsingEmail" "$WORK/signin.lua"
done
# Reads while eight sign-ins hash at once: they must not wait for the hashes.
wrk -t4 -c8 -d"$((DURATION + 2))s" --timeout 30s "$ORIGIN/api/signInUsingEmail" -s "$WORK/signin.lua" \
  -H "Authorization: $TOKEN" >"$WORK/burst.out" &
burst=$!
sleep 1
load "list during 8 sign-ins" 1 "$ORIGIN/rest/program?limit=40&start=0"
wait "$burst" || fail "the sign-in burst failed"
check_wrk "sign-in burst" "$(cat "$WORK/burst.out")"
printf 'peak memory: ours %s KiB\n' "$(awk '/VmHWM/ {print $2}' "/proc/$STORE_PID/status")"
stop_store
