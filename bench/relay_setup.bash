# Shared set-up of the relay benchmarks, sourced with NAME set to the script's
# name: the store to measure (STORE=path compares another build), the Node
# client's WebSocket library, the peer, and a work folder removed at exit.
BUILD=${BUILD:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
[[ "$BUILD" = /* ]] || BUILD="$ROOT/$BUILD"
STORE=${STORE:-"$BUILD/src/service/quillmarsh-store"}
[ -x "$STORE" ] || { echo "$NAME: $STORE is not built"; exit 0; }

# The client's WebSocket library (a benchmark tool, not a build dependency).
node_modules="$BUILD/bench-node"
if [ ! -d "$node_modules/node_modules/ws" ]; then
  mkdir -p "$node_modules"
  (cd "$node_modules" && npm install --no-audit --no-fund --silent ws@8 >/dev/null)
fi
export NODE_PATH="$node_modules/node_modules"
PEER="$ROOT/bench/relay_peer.js"

# The store's database on tmpfs where there is one: a fresh database's
# fsyncs can take seconds on a busy disk (the relay keeps its conversations there).
WORK=$(mktemp -d -p "$( [ -d /dev/shm ] && [ -w /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")")
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
