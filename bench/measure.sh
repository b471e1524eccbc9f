# Sourced by the side-by-side comparisons. Each run of either side goes
# through measure_into, which stops the whole comparison when the command
# fails: a failed run never becomes a figure.
# Set MEASURE_DIR to a scratch folder before the first call.

# measure_into ARRAY FORMAT COMMAND...: runs COMMAND under GNU time with
# FORMAT and appends time's figures to ARRAY. The command's standard output
# stays in "$MEASURE_DIR/stdout" until the next call.
measure_into() {
  local -n measure_figures=$1
  local format=$2 status=0
  shift 2
  /usr/bin/time -f "$format" -o "$MEASURE_DIR/time" "$@" > "$MEASURE_DIR/stdout" 2> "$MEASURE_DIR/stderr" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "$(basename "$0"): exited with status $status: $*" >&2
    tail -n 20 "$MEASURE_DIR/stderr" >&2
    exit 1
  fi
  measure_figures+=("$(tail -n 1 "$MEASURE_DIR/time")")
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
# col N FIGURES...: the median of the Nth figure of each run.
col() { local i=$1; shift; printf '%s\n' "$@" | awk -v i="$i" '{print $i}' | median; }
load_average() { cut -d' ' -f1-3 /proc/loadavg; }
