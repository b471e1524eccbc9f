#!/usr/bin/env bash
# scripts/run.sh points every online part of the application, the chat
# included, at the one store it uses.
# Usage: run_script.sh RUN_SCRIPT
set -uo pipefail
run=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A stand-in for the built application that reports the addresses it is given;
# no store is built beside it.
mkdir -p "$work/build/src/app"
cat >"$work/build/src/app/quillmarsh" <<'APP'
#!/usr/bin/env bash
env | grep '^QUILLMARSH_.*_URL=' | sort
APP
chmod +x "$work/build/src/app/quillmarsh"
output=$(XDG_DATA_HOME="$work/data" "$run" "$work/build" examples/hello.quillmarsh 2>&1)
echo "$output"
value() { sed -n "s/^$1=//p" <<<"$output"; }
rest=$(value QUILLMARSH_REST_URL)
chat=$(value QUILLMARSH_CHAT_URL)
address=${rest#http://}
if [ -z "$rest" ] || [ "$chat" != "ws://$address/websocket" ]; then
  echo "the chat address '$chat' is not the WebSocket of the store at '$rest'" >&2
  exit 1
fi
