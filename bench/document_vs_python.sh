#!/usr/bin/env bash
# Open + save of a generated 20,000-block document: the application's document
# code against Python's json module, each a whole process started cold for
# every run (runs alternate), timed the same way by /usr/bin/time: wall time
# and peak resident memory, medians.
set -euo pipefail
BUILD=${BUILD:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
[[ "$BUILD" = /* ]] || BUILD="$ROOT/$BUILD"
TOOL=${TOOL:-$BUILD/bench/bench_core_document_file}
RUNS=${RUNS:-9}
[ -x "$TOOL" ] || { echo "document_vs_python: $TOOL is not built"; exit 0; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$TOOL" --generate "$work/in.json" "${BLOCKS:-20000}"
cat > "$work/roundtrip.py" <<'PY'
import json, sys
with open(sys.argv[1], encoding="utf-8") as f:
    doc = json.load(f)
with open(sys.argv[2], "w", encoding="utf-8") as f:
    json.dump(doc, f, separators=(",", ":"), ensure_ascii=False)
PY

measure() { # prints "seconds kilobytes"
  /usr/bin/time -f "%e %M" -o "$work/t" "$@" >/dev/null
  cat "$work/t"
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

ours=(); python=()
for _ in $(seq "$RUNS"); do
  ours+=("$(measure "$TOOL" "$work/in.json" "$work/ours.json")")
  python+=("$(measure python3 "$work/roundtrip.py" "$work/in.json" "$work/python.json")")
done
col() { local i=$1; shift; printf '%s\n' "$@" | awk -v i="$i" '{print $i}' | median; }
ours_s=$(col 1 "${ours[@]}"); ours_kb=$(col 2 "${ours[@]}")
py_s=$(col 1 "${python[@]}"); py_kb=$(col 2 "${python[@]}")
size=$(stat -c %s "$work/in.json")
echo "document $((size / 1000000)) MB, cold whole process, median of $RUNS"
echo "  quillmarsh open+save: ${ours_s} s, peak ${ours_kb} kB"
echo "  python3 json:         ${py_s} s, peak ${py_kb} kB"
awk -v a="$ours_s" -v b="$py_s" -v c="$ours_kb" -v d="$py_kb" \
  'BEGIN {printf "  ratio time %.2f, memory %.2f\n", a / b, c / d}'
cmp -s "$work/in.json" "$work/ours.json" && echo "  saved bytes identical to the input" || echo "  saved bytes DIFFER from the input"
