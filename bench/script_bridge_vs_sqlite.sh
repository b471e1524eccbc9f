#!/usr/bin/env bash
# Script -> native calls, whole processes side by side:
#  - N getLocalStorage calls from one script against the sqlite3 command-line
#    tool running the same N SELECTs on the same database file;
#  - a snippet of N JavaScript blocks through the Evaluator, per block, as the
#    difference to a snippet of one block.
# "cold" is each command's first run, "warm" the median of RUNS runs after
# it; the two sides alternate, so machine load moves both alike.
set -euo pipefail
BUILD=${BUILD:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
[[ "$BUILD" = /* ]] || BUILD="$ROOT/$BUILD"
CLIENT=${CLIENT:-$BUILD/bench/script_bridge_client}
N=${N:-20000}
RUNS=${RUNS:-10}
[ -x "$CLIENT" ] || { echo "script_bridge_vs_sqlite: $CLIENT is not built"; exit 0; }
command -v sqlite3 >/dev/null || { echo "script_bridge_vs_sqlite: needs sqlite3"; exit 0; }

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

# Paired whole-process timings: the two commands alternate (the first of each
# pair taking turns), so that a change in machine load hits both sides alike.
# Prints the first pair (cold: no run of either before it) and the medians
# over $RUNS further pairs (warm), as "cold_a cold_b warm_a warm_b" seconds.
paired() {
  python3 - "$RUNS" "$1" "$2" <<'PY'
import shlex, statistics, subprocess, sys, time
runs, a, b = int(sys.argv[1]), shlex.split(sys.argv[2]), shlex.split(sys.argv[3])
def timed(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start
cold = (timed(a), timed(b))
ta, tb = [], []
for i in range(runs):
    if i % 2:
        tb.append(timed(b)); ta.append(timed(a))
    else:
        ta.append(timed(a)); tb.append(timed(b))
print(cold[0], cold[1], statistics.median(ta), statistics.median(tb))
PY
}

cli="sqlite3 $db -cmd '.read $work/gets.sql' .quit"
ours="$CLIENT get $N"
printf 'local storage, %d gets from one script vs the sqlite3 CLI, whole processes, paired (median of %d)\n' "$N" "$RUNS"
read -r c_cli c_ours w_cli w_ours < <(paired "$cli" "$ours")
python3 -c 'import sys; n=int(sys.argv[1])
for mode, c, o in (("cold", float(sys.argv[2]), float(sys.argv[3])), ("warm", float(sys.argv[4]), float(sys.argv[5]))):
    print("  %-5s sqlite3 %8.0f gets/s   script %8.0f gets/s   ratio %.2fx" % (mode, n/c, n/o, c/o))' \
  "$N" "$c_cli" "$c_ours" "$w_cli" "$w_ours"

printf 'snippet of JavaScript blocks through the Evaluator, whole processes, paired (median of %d)\n' "$RUNS"
read -r c_one c_many w_one w_many < <(paired "$CLIENT blocks 1" "$CLIENT blocks $N")
python3 -c 'import sys; n=int(sys.argv[1])
for mode, a, b in (("cold", float(sys.argv[2]), float(sys.argv[3])), ("warm", float(sys.argv[4]), float(sys.argv[5]))):
    print("  %-5s %d blocks %.3f s, 1 block %.3f s: %.1f us per block" % (mode, n, b, a, (b-a)/(n-1)*1e6))' \
  "$N" "$c_one" "$c_many" "$w_one" "$w_many"
