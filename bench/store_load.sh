#!/usr/bin/env bash
# Load on quillmarsh-store with 10,000 published snippets, on SQLite and on a
# throwaway PostgreSQL cluster: requests per second and p50/p99 latency of the
# newest-snippets listing and of a search, at 1 and 64 connections (wrk on
# loopback, DURATION seconds each); then sign-in throughput with the default
# (memory-hard) password hash. The first listing run after start is the cold one.
set -euo pipefail
BUILD=${BUILD:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
[[ "$BUILD" = /* ]] || BUILD="$ROOT/$BUILD"
STORE="$BUILD/src/service/quillmarsh-store"
SEED="$BUILD/bench/store_seed"
COUNT=${COUNT:-10000}
DURATION=${DURATION:-10}
for exe in "$STORE" "$SEED"; do
  [ -x "$exe" ] || { echo "store_load: $exe is not built"; exit 0; }
done
command -v wrk >/dev/null || { echo "store_load: wrk is not installed"; exit 0; }

WORK=$(mktemp -d)
chmod 755 "$WORK"
STORE_PID=""
PG_BIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
as_postgres() { if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }
cleanup() {
  [ -n "$STORE_PID" ] && kill "$STORE_PID" 2>/dev/null && wait "$STORE_PID" 2>/dev/null || true
  [ -d "$WORK/pg/data" ] && as_postgres "$PG_BIN/pg_ctl" -D "$WORK/pg/data" stop -m immediate >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

start_store() { # database arguments...
  "$STORE" --listen 127.0.0.1:0 "$@" >"$WORK/address" 2>"$WORK/store.log" &
  STORE_PID=$!
  for _ in $(seq 1 600); do [ -s "$WORK/address" ] && break; sleep 0.1; done
  ORIGIN=$(head -n 1 "$WORK/address")
}
stop_store() { kill "$STORE_PID"; wait "$STORE_PID" 2>/dev/null || true; STORE_PID=""; }

# A session token for the load: sign up and sign in once (a fresh signed-out
# token per request is not something wrk can make).
session_token() {
  local jwe
  jwe=$(python3 - <<'PY'
import base64, hmac, hashlib, os, time
from subprocess import run
key = b"quillmarsh-development-client-ky"
b64 = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()
header = b64(b'{"alg":"dir","enc":"A128CBC-HS256"}')
iv = os.urandom(16)
text = repr(time.time() * 1000.0).encode()
pad = 16 - len(text) % 16
text += bytes([pad]) * pad
enc = run(["openssl", "enc", "-aes-128-cbc", "-nopad", "-K", key[16:].hex(), "-iv", iv.hex()],
          input=text, capture_output=True, check=True).stdout
al = (len(header) * 8).to_bytes(8, "big")
tag = hmac.new(key[:16], header.encode() + iv + enc + al, hashlib.sha256).digest()[:16]
print(".".join([header, "", b64(iv), b64(enc), b64(tag)]))
PY
)
  curl -s -H "Authorization: $jwe" -H 'Content-Type: application/json' \
    -d '{"email":"bench@bench.invalid","displayName":"Bench","password":"correct horse"}' \
    "$ORIGIN/api/signUpUsingEmail" >/dev/null
  curl -s -H "Authorization: $jwe" -H 'Content-Type: application/json' \
    -d '{"email":"bench@bench.invalid","password":"correct horse"}' "$ORIGIN/api/signInUsingEmail" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["token"])'
}

# wrk, summarised as: requests/s, p50, p99.
load() { # label connections url [script]
  local label=$1 connections=$2 url=$3 script=${4:-}
  local threads=$(( connections < 4 ? connections : 4 ))
  local out
  out=$(wrk -t"$threads" -c"$connections" -d"${DURATION}s" --timeout 30s --latency \
        -H "Authorization: $TOKEN" ${script:+-s "$script"} "$url")
  local rps p50 p99 errors
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  printf '%-11s %-34s %3s conn %10s req/s  p50 %9s  p99 %9s%s\n' "$ENGINE" "$label" "$connections" "$rps" "$p50" "$p99" \
    "${errors:+  ($errors non-2xx)}"
}

run_engine() { # database arguments...
  echo "seeding $COUNT snippets on $ENGINE..."
  local start=$SECONDS
  "$SEED" "$@" "$COUNT"
  echo "  seeded in $(( SECONDS - start )) s"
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
run_engine --data "$WORK/sqlite"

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
ENGINE=SQLite
mkdir -p "$WORK/signin"
start_store --data "$WORK/signin"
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
  -H "Authorization: $TOKEN" >/dev/null &
burst=$!
sleep 1
load "list during 8 sign-ins" 1 "$ORIGIN/rest/program?limit=40&start=0"
wait "$burst"
stop_store
