#!/usr/bin/env bash
# Opens the application with a local store: starts quillmarsh-store on its
# SQLite default unless something already answers on its port, publishes the
# examples into a new store once (recommending those with a cover picture), points the application at the store and stops
# the store again when the application exits.
# Usage: scripts/run.sh [BUILD_DIR] [DOCUMENT]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
DOCUMENT=${2:-examples/hello.quillmarsh}
APP="$BUILD/src/app/quillmarsh"
STORE="$BUILD/src/service/quillmarsh-store"
ADDRESS=127.0.0.1:8787
ORIGIN="http://$ADDRESS"
DATA="${XDG_DATA_HOME:-$HOME/.local/share}/QuillMarsh/store"
EXAMPLES_ACCOUNT=examples@quillmarsh.invalid

if [ ! -x "$APP" ]; then
  echo "The application window is not built yet." >&2
  exit 1
fi

answers() { curl -s -o /dev/null --max-time 2 "$ORIGIN/" ; }

store_pid=""
stop_store() {
  if [ -n "$store_pid" ]; then
    kill "$store_pid" 2>/dev/null || true
    wait "$store_pid" 2>/dev/null || true
  fi
}
trap stop_store EXIT

if answers; then
  echo "run: using the store that already answers on $ADDRESS"
elif [ -x "$STORE" ]; then
  mkdir -p "$DATA"
  first_line=$(mktemp)
  "$STORE" --listen "$ADDRESS" --data "$DATA" >"$first_line" &
  store_pid=$!
  for _ in $(seq 1 300); do
    [ -s "$first_line" ] && break
    kill -0 "$store_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -s "$first_line" ]; then
    echo "run: the store did not start; the application opens without it" >&2
    stop_store
    store_pid=""
  else
    echo "run: store on $(head -n 1 "$first_line"), data in $DATA"
    if [ ! -e "$DATA/examples-imported" ]; then
      for example in examples/*.quillmarsh; do
        # One example that cannot be published must not keep the application closed.
        if ! published=$("$STORE" import "$example" --as "$EXAMPLES_ACCOUNT" --data "$DATA"); then
          echo "run: could not publish $example into the store" >&2
          continue
        fi
        # An example with a cover picture is recommended too.
        cover="examples/covers/$(basename "$example" .quillmarsh).png"
        uuid=$(sed -n 's/.* as \([^ ]*\) (download key.*/\1/p' <<<"$published")
        if [ -f "$cover" ] && [ -n "$uuid" ]; then
          "$STORE" recommend "$uuid" --cover "$cover" --data "$DATA" >/dev/null
        fi
      done
      touch "$DATA/examples-imported"
    fi
  fi
  rm -f "$first_line"
else
  echo "run: $STORE is not built; the application opens without a store" >&2
fi

export QUILLMARSH_REST_URL="$ORIGIN"
export QUILLMARSH_WEB_URL="$ORIGIN"
export QUILLMARSH_IMAGE_URL="$ORIGIN/images/"
# The chat talks to the same store, over its WebSocket.
export QUILLMARSH_CHAT_URL="ws://$ADDRESS/websocket"
"$APP" "$DOCUMENT"
