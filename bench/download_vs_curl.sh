#!/usr/bin/env bash
# A 200 MB download from one local HTTP server: the application's download
# routine against `curl -s -o`, each a whole process started for every run
# (runs alternate), timed the same way by /usr/bin/time: wall, user + system
# CPU and peak memory, medians.
set -euo pipefail
BUILD=${BUILD:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
[[ "$BUILD" = /* ]] || BUILD="$ROOT/$BUILD"
TOOL=${TOOL:-$BUILD/bench/bench_core_download_file}
RUNS=${RUNS:-7}
[ -x "$TOOL" ] || { echo "download_vs_curl: $TOOL is not built"; exit 0; }

work=$(mktemp -d)
server=
cleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
mkdir "$work/site"
head -c $((200 << 20)) /dev/urandom > "$work/site/source.bin"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/site" > "$work/server.log" 2>&1 &
server=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$work/server.log" | head -1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "download_vs_curl: the HTTP server did not start"; exit 1; }
url="http://127.0.0.1:$port/source.bin"

measure() { # prints "wall cpu kilobytes"
  /usr/bin/time -f "%e %U %S %M" -o "$work/t" "$@" >/dev/null 2>&1
  awk '{printf "%s %.2f %s\n", $1, $2 + $3, $4}' "$work/t"
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
col() { local i=$1; shift; printf '%s\n' "$@" | awk -v i="$i" '{print $i}' | median; }

measure curl -s -o "$work/curl.bin" "$url" >/dev/null # warm the page cache for both
ours=(); curl=()
for _ in $(seq "$RUNS"); do
  rm -f "$work/ours.bin" "$work/curl.bin"
  curl+=("$(measure curl -s -o "$work/curl.bin" "$url")")
  ours+=("$(measure "$TOOL" "$url" "$work/ours.bin")")
done
cmp -s "$work/site/source.bin" "$work/ours.bin" || { echo "download_vs_curl: the download differs from the source"; exit 1; }
echo "200 MB download, whole process, median of $RUNS (wall s, user+sys CPU s, peak kB)"
echo "  quillmarsh: $(col 1 "${ours[@]}") s, CPU $(col 2 "${ours[@]}") s, $(col 3 "${ours[@]}") kB"
echo "  curl:       $(col 1 "${curl[@]}") s, CPU $(col 2 "${curl[@]}") s, $(col 3 "${curl[@]}") kB"
awk -v a="$(col 2 "${ours[@]}")" -v b="$(col 2 "${curl[@]}")" -v c="$(col 1 "${ours[@]}")" -v d="$(col 1 "${curl[@]}")" \
  'BEGIN {printf "  ratio CPU %.2f, wall %.2f\n", a / b, c / d}'
