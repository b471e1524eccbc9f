#!/usr/bin/env bash
# The largest sound graph (bench/large_graph.py) that a model reader passes
# under the run's address-space limit, read from standard input as the
# application hands it over, to STEP MB (10^6 bytes).
# Usage: reader_largest_graph.sh READER [LOW_MB HIGH_MB STEP_MB [FIRST_RUN]]
# READER is a quillmarsh-model-reader executable (build/src/app/, or a copy of
# an earlier build's). LOW_MB must pass. Graphs are written to a scratch folder
# (TMPDIR) one at a time and removed. Prints each try (verdict, seconds, peak
# resident memory) and the result; the time limit is not applied here, the
# seconds are printed beside it. With FIRST_RUN (build/bench/
# bench_vision_first_run) the largest graph that passed is then loaded by the
# application's own path, its verdict remembered first, and the peak resident
# memory of that load is printed: what the application holds to import it.
set -euo pipefail
reader=$1
low=${2:-500}
high=${3:-2000}
step=${4:-25}
first_run=${5:-}
limit=$((4096 * 1024 * 1024))
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# passes MB: whether the reader says "ok" for a graph of MB megabytes.
passes() {
  local mb=$1 verdict
  /usr/bin/python3 "$here/large_graph.py" "$mb" "$work/graph.onnx"
  verdict=$(/usr/bin/time -f "%e s (CPU %U s user, %S s system), peak %M KB" -o "$work/time" \
              "$reader" --address-space "$limit" - 1,3,32,32 < "$work/graph.onnx" 2>/dev/null | head -c 100) || true
  rm -f "$work/graph.onnx"
  echo "$mb MB: ${verdict:-no verdict} ($(tail -n 1 "$work/time"))" >&2
  [[ $verdict == ok* ]]
}

# loads MB: the application's own load of a graph of MB megabytes, once to
# remember the reader's verdict, then measured.
loads() {
  local mb=$1
  [[ -n $first_run ]] || return 0
  /usr/bin/python3 "$here/large_graph.py" "$mb" "$work/graph.onnx"
  mkdir -p "$work/cache"
  # The application's reader has its time limit: on a busy machine a graph
  # the search passed may run out of it.
  if XDG_CACHE_HOME="$work/cache" "$first_run" "$work/graph.onnx" 32x32 > /dev/null 2> "$work/error" &&
     XDG_CACHE_HOME="$work/cache" /usr/bin/time -f "%e s, peak %M KB" -o "$work/time" \
       "$first_run" "$work/graph.onnx" 32x32 > /dev/null 2> "$work/error"; then
    echo "the application's load of $mb MB: $(tail -n 1 "$work/time")"
  else
    echo "the application's load of $mb MB failed: $(head -c 300 "$work/error")"
  fi
  rm -rf "$work/graph.onnx" "$work/cache"
}

passes "$low" || { echo "$low MB does not pass" >&2; exit 1; }
if passes "$high"; then
  echo "largest: at least $high MB"
  loads "$high"
  exit 0
fi
while (( high - low > step )); do
  middle=$(( (low + high) / 2 ))
  if passes "$middle"; then low=$middle; else high=$middle; fi
done
echo "largest: $low MB (fails at $high MB)"
loads "$low"
