#!/usr/bin/env bash
# Script -> native calls, whole processes side by side:
#  - N getLocalStorage calls from one script against the sqlite3 command-line
#    tool running the same N SELECTs on the same database file;
#  - a snippet of N JavaScript blocks through the Evaluator, per block, as the
#    difference to a snippet of one block: wall and CPU (user + system) time,
#    on all cores and with the whole process pinned to one core;
#  - one script calling done with a string of TEXT_MI Mi characters: wall
#    time and peak memory (this build against BASELINE only).
# "cold" is each command's first run, "warm" the median of RUNS runs after
# it; the two sides alternate, so machine load moves both alike. Any command
# that fails fails the benchmark. BASELINE=path/to/another/script_bridge_client
# adds the same figures for that build, paired with this one.
set -euo pipefail
BUILD=${BUILD:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
[[ "$BUILD" = /* ]] || BUILD="$ROOT/$BUILD"
CLIENT=${CLIENT:-$BUILD/bench/script_bridge_client}
BASELINE=${BASELINE:-}
N=${N:-20000}
RUNS=${RUNS:-10}
TEXT_MI=${TEXT_MI:-256}
[ -x "$CLIENT" ] || { echo "script_bridge_vs_sqlite: $CLIENT is not built" >&2; exit 1; }
[ -z "$BASELINE" ] || [ -x "$BASELINE" ] || { echo "script_bridge_vs_sqlite: $BASELINE is not executable" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "script_bridge_vs_sqlite: needs sqlite3" >&2; exit 1; }
command -v taskset >/dev/null || { echo "script_bridge_vs_sqlite: needs taskset" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CACHE_HOME="$work/cache"
db="$XDG_CACHE_HOME/quillmarsh-bench/bench.program/db.sqlite3"
mkdir -p "$(dirname "$db")"
# In the journal mode the application leaves the file in, so that the CLI's
# first run reads the same file as every later run.
{
  echo "PRAGMA journal_mode = WAL;"
  echo "CREATE TABLE key_value (key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL);"
  echo "BEGIN;"
  for ((i = 0; i < N; i++)); do echo "INSERT INTO key_value VALUES ('k$i', CAST('value $i' AS BLOB));"; done
  echo "COMMIT;"
} | sqlite3 "$db" >/dev/null
for ((i = 0; i < N; i++)); do echo "SELECT value FROM key_value WHERE key = 'k$i';"; done > "$work/gets.sql"

load() { cut -d' ' -f1-3 /proc/loadavg; }
# The load average beside each comparison, as it was when its runs started.
section() { printf '%s (load average %s)\n' "$1" "$(load)"; }

# Paired whole-process timings of two or more commands (given as separate
# arguments): they alternate, the first of each round taking turns, so that a
# change in machine load hits every side alike. Prints one line per command:
# "cold_wall cold_cpu warm_wall warm_cpu" seconds (cold: its first run, before
# any further run of any side; warm: medians over $RUNS further runs), then
# the largest peak resident size in KB.
paired() {
  python3 - "$RUNS" "$@" <<'PY'
import os, shlex, statistics, subprocess, sys, time
runs, commands = int(sys.argv[1]), [shlex.split(c) for c in sys.argv[2:]]
def timed(cmd):
    start = time.perf_counter()
    process = subprocess.Popen(cmd, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit("command failed with status %d: %s" % (code, shlex.join(cmd)))
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss
cold = [timed(c) for c in commands]
warm = [[] for _ in commands]
for i in range(runs):
    order = list(range(len(commands)))
    order = order[i % len(order):] + order[:i % len(order)]
    for k in order:
        warm[k].append(timed(commands[k]))
for k in range(len(commands)):
    print(cold[k][0], cold[k][1], statistics.median(w for w, _, _ in warm[k]),
          statistics.median(c for _, c, _ in warm[k]), max(m for _, _, m in warm[k] + [cold[k]]))
PY
}

printf 'load average before: %s\n' "$(load)"

cli="sqlite3 $db -cmd '.read $work/gets.sql' .quit"
section "$(printf 'local storage, %d gets from one script vs the sqlite3 CLI, whole processes, paired (median of %d)' "$N" "$RUNS")"
sides=("$cli" "$CLIENT get $N")
[ -z "$BASELINE" ] || sides+=("$BASELINE get $N")
gets=$(paired "${sides[@]}")
python3 - "$N" "$gets" <<'PY'
import sys
n, rows = int(sys.argv[1]), [list(map(float, l.split())) for l in sys.argv[2].splitlines()]
names = ["script", "baseline"]
for mode, col in (("cold", 0), ("warm", 2)):
    cli, cli_cpu = rows[0][col], rows[0][col + 1]
    line = "  %-5s sqlite3 %8.0f gets/s" % (mode, n / cli)
    for name, row in zip(names, rows[1:]):
        line += "   %s %8.0f gets/s ratio %.2fx (CPU %.2fx sqlite3's)" % (name, n / row[col], cli / row[col],
                                                                        row[col + 1] / cli_cpu)
    print(line)
PY

for pinning in "" "taskset -c 0"; do
  section "$(printf 'snippet of JavaScript blocks through the Evaluator, %s, whole processes, paired (median of %d)' \
    "${pinning:-all cores}" "$RUNS")"
  sides=("$pinning $CLIENT blocks 1" "$pinning $CLIENT blocks $N")
  [ -z "$BASELINE" ] || sides+=("$pinning $BASELINE blocks 1" "$pinning $BASELINE blocks $N")
  blocks=$(paired "${sides[@]}")
  python3 - "$N" "$blocks" <<'PY'
import sys
n, rows = int(sys.argv[1]), [list(map(float, l.split())) for l in sys.argv[2].splitlines()]
for name, (one, many) in zip(["this build", "baseline"], zip(rows[0::2], rows[1::2])):
    for mode, col in (("cold", 0), ("warm", 2)):
        wall = (many[col] - one[col]) / (n - 1) * 1e6
        cpu = (many[col + 1] - one[col + 1]) / (n - 1) * 1e6
        print("  %-10s %-5s %6.1f us wall, %6.1f us CPU per block (CPU %.2fx wall)" % (name, mode, wall, cpu, cpu / wall))
PY
done
if [ -n "$BASELINE" ]; then
  text_runs=$(( RUNS < 3 ? RUNS : 3 ))
  section "$(printf 'done with a string of %d Mi characters, whole processes, paired (median of %d)' "$TEXT_MI" "$text_runs")"
  texts=$(RUNS=$text_runs paired "$CLIENT text $TEXT_MI" "$BASELINE text $TEXT_MI")
  python3 - "$texts" <<'PY'
import sys
ours, base = [list(map(float, l.split())) for l in sys.argv[1].splitlines()]
for mode, col in (("cold", 0), ("warm", 2)):
    print("  %-5s this build %6.2f s, baseline %6.2f s: %.2fx the time" % (mode, ours[col], base[col], ours[col] / base[col]))
print("  peak memory: this build %.0f MiB, baseline %.0f MiB: %.2fx" % (ours[4] / 1024, base[4] / 1024, ours[4] / base[4]))
PY
fi
printf 'load average after: %s\n' "$(load)"
