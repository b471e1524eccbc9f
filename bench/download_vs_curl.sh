#!/usr/bin/env bash
# A 200 MB download from one local HTTP server: the application's download
# routine against `curl -s -o`, each a whole process started for every run
# (runs alternate), timed the same way by /usr/bin/time: wall, user + system
# CPU and peak memory, medians. A failing run stops the comparison. The
# 1-minute load average is taken before every pair of runs.
set -euo pipefail
BUILD=${BUILD:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
[[ "$BUILD" = /* ]] || BUILD="$ROOT/$BUILD"
TOOL=${TOOL:-$BUILD/bench/bench_core_download_file}
RUNS=${RUNS:-11}
[ -x "$TOOL" ] || { echo "download_vs_curl: $TOOL is not built"; exit 0; }

work=$(mktemp -d)
server=
cleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
mkdir "$work/site"
head -c $((200 << 20)) /dev/urandom > "$work/site/source.bin"
/usr/bin/python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/site" > "$work/server.log" 2>&1 &
server=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$work/server.log" | head -1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "download_vs_curl: the HTTP server did not start"; exit 1; }
url="http://127.0.0.1:$port/source.bin"

source "$ROOT/bench/measure.sh"
MEASURE_DIR=$work
# Each run: "wall user system kilobytes"; CPU is user + system.
cpu() { local figures=(); local run; for run in "$@"; do figures+=("$(awk '{printf "%s %.2f %s\n", $1, $2 + $3, $4}' <<< "$run")"); done; printf '%s\n' "${figures[@]}"; }

loads=()
cold=() # a first run of each warms the page cache and is shown apart as cold
loads+=("$(cut -d' ' -f1 /proc/loadavg)")
measure_into cold "%e %U %S %M" curl -sf -o "$work/curl.bin" "$url"
measure_into cold "%e %U %S %M" "$TOOL" "$url" "$work/ours.bin"
ours=(); curl=()
for _ in $(seq "$RUNS"); do
  rm -f "$work/ours.bin" "$work/curl.bin"
  loads+=("$(cut -d' ' -f1 /proc/loadavg)")
  measure_into curl "%e %U %S %M" curl -sf -o "$work/curl.bin" "$url"
  measure_into ours "%e %U %S %M" "$TOOL" "$url" "$work/ours.bin"
done
mapfile -t ours < <(cpu "${ours[@]}")
mapfile -t curl < <(cpu "${curl[@]}")
mapfile -t cold < <(cpu "${cold[@]}")
cmp -s "$work/site/source.bin" "$work/ours.bin" || { echo "download_vs_curl: the download differs from the source"; exit 1; }
echo "200 MB download, whole process, median of $RUNS (wall s, user+sys CPU s, peak kB)"
echo "  load (1 min) before each pair: $(printf '%s ' "${loads[@]}"); now $(load_average)"
echo "  cold (first run): quillmarsh ${cold[1]}, curl ${cold[0]}"
echo "  quillmarsh: $(col 1 "${ours[@]}") s, CPU $(col 2 "${ours[@]}") s, $(col 3 "${ours[@]}") kB"
echo "  curl:       $(col 1 "${curl[@]}") s, CPU $(col 2 "${curl[@]}") s, $(col 3 "${curl[@]}") kB"
awk -v a="$(col 2 "${ours[@]}")" -v b="$(col 2 "${curl[@]}")" -v c="$(col 1 "${ours[@]}")" -v d="$(col 1 "${curl[@]}")" \
  'BEGIN {printf "  ratio (warm medians) CPU %.2f, wall %.2f\n", a / b, c / d}'
read -r cold_ours_wall cold_ours_cpu _ <<< "${cold[1]}"
read -r cold_curl_wall cold_curl_cpu _ <<< "${cold[0]}"
awk -v a="$cold_ours_cpu" -v b="$cold_curl_cpu" -v c="$cold_ours_wall" -v d="$cold_curl_wall" \
  'BEGIN {printf "  ratio (cold)         CPU %.2f, wall %.2f\n", a / b, c / d}'
