#!/usr/bin/env bash
# The built application, its windows closed while a call that runs for ten
# minutes is under way (QuitProbe), ends at once, with its own exit status and
# what it printed, instead of waiting for the call.
# Usage: quit_with_call.sh APPLICATION PROBE
set -uo pipefail
app=$1
probe=$2
source "$(dirname "$0")/probe_environment.sh"

# The bound only tells "at once" from "waits for the call": the call runs for 600 s.
start=$(date +%s)
output=$(timeout 300 env LD_PRELOAD="$probe" "$app" 2>"$work/stderr")
status=$?
elapsed=$(( $(date +%s) - start ))
echo "exit $status after ${elapsed} s"
if [ "$status" -ne 0 ] || [ "$elapsed" -ge 120 ] || ! grep -q '^probe: closing the windows with a call running$' <<<"$output"; then
  echo "output: $output"
  cat "$work/stderr"
  exit 1
fi
