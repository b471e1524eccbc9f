#!/usr/bin/env bash
# Script -> native calls, whole processes side by side (hyperfine):
#  - N getLocalStorage calls from one script against the sqlite3 command-line
#    tool running the same N SELECTs on the same database file;
#  - a snippet of N JavaScript blocks through the Evaluator, per block, as the
#    difference to a snippet of one block.
# "cold" is each command's first run (no warm-up), "warm" the mean of RUNS
# runs after two warm-up runs. Machine load moves both sides alike.
set -euo pipefail
BUILD=${BUILD:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
[[ "$BUILD" = /* ]] || BUILD="$ROOT/$BUILD"
CLIENT=${CLIENT:-$BUILD/bench/script_bridge_client}
N=${N:-20000}
RUNS=${RUNS:-10}
[ -x "$CLIENT" ] || { echo "script_bridge_vs_sqlite: $CLIENT is not built"; exit 0; }
command -v hyperfine >/dev/null && command -v sqlite3 >/dev/null ||
  { echo "script_bridge_vs_sqlite: needs hyperfine and sqlite3"; exit 0; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CACHE_HOME="$work/cache"
db="$XDG_CACHE_HOME/quillmarsh-bench/bench.program/db.sqlite3"
mkdir -p "$(dirname "$db")"
{
  echo "CREATE TABLE key_value (key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL);"
  echo "BEGIN;"
  for ((i = 0; i < N; i++)); do echo "INSERT INTO key_value VALUES ('k$i', CAST('value $i' AS BLOB));"; done
  echo "COMMIT;"
} | sqlite3 "$db"
for ((i = 0; i < N; i++)); do echo "SELECT value FROM key_value WHERE key = 'k$i';"; done > "$work/gets.sql"

# Mean seconds of a command: $1 = warm-up runs, $2 = runs, rest = command.
mean() {
  local warmup=$1 runs=$2; shift 2
  hyperfine -N --style none --warmup "$warmup" --runs "$runs" --export-json "$work/h.json" "$*" >/dev/null 2>&1
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"])' "$work/h.json"
}

cli="sqlite3 $db -cmd '.read $work/gets.sql' .quit"
ours="$CLIENT get $N"
printf 'local storage, %d gets from one script vs the sqlite3 CLI, whole processes\n' "$N"
for mode in cold warm; do
  if [ "$mode" = cold ]; then w=0; r=1; else w=2; r=$RUNS; fi
  t_cli=$(mean $w $r "$cli"); t_ours=$(mean $w $r "$ours")
  python3 -c 'import sys; n=int(sys.argv[1]); c=float(sys.argv[2]); o=float(sys.argv[3])
print("  %-5s sqlite3 %8.0f gets/s   script %8.0f gets/s   ratio %.2fx" % (sys.argv[4], n/c, n/o, c/o))' \
    "$N" "$t_cli" "$t_ours" "$mode"
done

printf 'snippet of JavaScript blocks through the Evaluator, whole processes\n'
for mode in cold warm; do
  if [ "$mode" = cold ]; then w=0; r=1; else w=2; r=$RUNS; fi
  t_one=$(mean $w $r "$CLIENT blocks 1"); t_many=$(mean $w $r "$CLIENT blocks $N")
  python3 -c 'import sys; n=int(sys.argv[1]); a=float(sys.argv[2]); b=float(sys.argv[3])
print("  %-5s %d blocks %.3f s, 1 block %.3f s: %.1f us per block" % (sys.argv[4], n, b, a, (b-a)/(n-1)*1e6))' \
    "$N" "$t_one" "$t_many" "$mode"
done
