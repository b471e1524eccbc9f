#!/usr/bin/env bash
# Open + save of a generated 20,000-block document: the application's document
# code against Python's json module, each a whole process started cold for
# every run (runs alternate), timed the same way by /usr/bin/time: wall time
# and peak resident memory, medians. A failing run stops the comparison.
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

source "$ROOT/bench/measure.sh"
MEASURE_DIR=$work
# Each run: "seconds kilobytes". Debian's own interpreter: a version
# manager's shim on PATH would add its own start-up to every run.
ours=(); python=()
for _ in $(seq "$RUNS"); do
  measure_into ours "%e %M" "$TOOL" "$work/in.json" "$work/ours.json"
  measure_into python "%e %M" /usr/bin/python3 "$work/roundtrip.py" "$work/in.json" "$work/python.json"
done
ours_s=$(col 1 "${ours[@]}"); ours_kb=$(col 2 "${ours[@]}")
py_s=$(col 1 "${python[@]}"); py_kb=$(col 2 "${python[@]}")
size=$(stat -c %s "$work/in.json")
echo "document $((size / 1000000)) MB, cold whole process, median of $RUNS; load $(load_average)"
echo "  quillmarsh open+save: ${ours_s} s, peak ${ours_kb} kB"
echo "  python3 json:         ${py_s} s, peak ${py_kb} kB"
awk -v a="$ours_s" -v b="$py_s" -v c="$ours_kb" -v d="$py_kb" \
  'BEGIN {printf "  ratio time %.2f, memory %.2f\n", a / b, c / d}'
cmp -s "$work/in.json" "$work/ours.json" || { echo "document_vs_python: the saved bytes differ from the input"; exit 1; }
echo "  saved bytes identical to the input"
