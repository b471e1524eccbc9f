#!/usr/bin/env bash
# The built application ends on SIGTERM as Quit ends it, with its own exit
# status; at start-up it removes what a killed preparation left in the cache
# (nobody holds it), which also tells that it is up.
# Usage: terminate.sh APPLICATION
set -uo pipefail
app=$1
source "$(dirname "$0")/probe_environment.sh"

cache="$XDG_CACHE_HOME/QuillMarsh/QuillMarsh"
mkdir -p "$cache/unzip-0A1B2C3D/inner"
echo model >"$cache/unzip-0A1B2C3D/inner/model.onnx"
echo part >"$cache/.0A1B.cache.0A1B2C3D.part"

"$app" >"$work/stdout" 2>"$work/stderr" &
pid=$!
# Polled, not timed: the bound only ends a run whose sweep never comes.
for _ in $(seq 1 600); do
  [ -e "$cache/unzip-0A1B2C3D" ] || [ -e "$cache/.0A1B.cache.0A1B2C3D.part" ] || break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ -e "$cache/unzip-0A1B2C3D" ] || [ -e "$cache/.0A1B.cache.0A1B2C3D.part" ]; then
  echo "the start-up sweep left: $(ls -A "$cache")"
  kill -KILL "$pid" 2>/dev/null
  cat "$work/stderr"
  exit 1
fi
kill -TERM "$pid"
wait "$pid"
status=$?
echo "exit $status"
if [ "$status" -ne 0 ]; then
  cat "$work/stderr"
  exit 1
fi
