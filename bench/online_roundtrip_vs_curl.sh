#!/usr/bin/env bash
# Publish + download round trip of a 5 MB snippet document against a local
# quillmarsh-store: the application's transfer model (online_roundtrip_client)
# next to curl sending and fetching the same bytes at the same endpoints
# (upload, entry, download address, file). Both sides are whole processes,
# timed the same way and taking turns; a cold first run of each is shown
# apart. A failing run stops the comparison.
# usage: bench/online_roundtrip_vs_curl.sh [BUILD_DIR]   (default: $BUILD, else build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-${BUILD:-$root/build}}")
store="${QUILLMARSH_STORE:-$build/src/service/quillmarsh-store}"
client="$build/bench/online_roundtrip_client"
saver="$build/bench/bench_core_document_file"
for tool in "$store" "$client" "$saver"; do
  [ -x "$tool" ] || { echo "online_roundtrip_vs_curl: $tool is not built, skipped"; exit 0; }
done
work=$(mktemp -d)
store_pid=""
cleanup() {
  if [ -n "$store_pid" ]; then kill "$store_pid" 2>/dev/null || true; wait "$store_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
# Neither side touches a keychain.
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/quillmarsh-bench-bus

mkdir -p "$work/data" "$work/out"
"$store" --listen 127.0.0.1:0 --data "$work/data" --hash-cost minimum > "$work/store.out" 2> "$work/store.err" &
store_pid=$!
for _ in $(seq 300); do [ -s "$work/store.out" ] && break; sleep 0.1; done
base=$(head -n1 "$work/store.out")
export QUILLMARSH_REST_URL="$base" QUILLMARSH_WEB_URL="$base"

# A 5 MB document: the example snippet whose script block carries a long
# comment (the store entry itself, title and description, stays small), saved
# by the application so that both sides send the same bytes.
/usr/bin/python3 - "$work/generated.quillmarsh" "$root/examples/hello.quillmarsh" <<'PY'
import base64, json, sys
doc = json.load(open(sys.argv[2]))
block = next(s for s in doc["statements"] if "code" in s)
line = "// benchmark payload: a long script comment line\n"
code = base64.b64decode(block["code"]).decode() + "\n" + line * (5 * 1024 * 1024 * 3 // 4 // len(line))
block["code"] = base64.b64encode(code.encode()).decode()
open(sys.argv[1], "w").write(json.dumps(doc, separators=(",", ":")))
PY
"$saver" "$work/generated.quillmarsh" "$work/doc.quillmarsh"
export QUILLMARSH_BENCH_TOKEN
QUILLMARSH_BENCH_TOKEN=$("$client" --sign-up bench@example.com "correct horse battery")
export DOC="$work/doc.quillmarsh" OUT="$work/out" BASE="$base"
# The entry curl creates: the same title, description and icon, as JSON text.
read -r TITLE DESCRIPTION ICON < <(/usr/bin/python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
print(" ".join(json.dumps(d[k])[1:-1].replace(" ", "\\u0020") for k in ("title", "description", "icon")))' "$DOC")
export TITLE DESCRIPTION ICON

cat > "$work/curl_roundtrip.sh" <<'SH'
#!/usr/bin/env bash
set -euo pipefail
auth="Authorization: $QUILLMARSH_BENCH_TOKEN"
# "Expect:" off: curl would otherwise wait a second for a "100 Continue" the service never sends.
key=$(curl -sf -X POST -H "$auth" -H "Expect:" -H "Content-Type: application/octet-stream" --data-binary @"$DOC" \
  "$BASE/rest/programBinary" | sed -E 's/.*"downloadKey":"([^"]*)".*/\1/')
entry=$(curl -sf -X POST -H "$auth" -H "Content-Type: application/json" \
  -d "{\"programTitle\":\"$TITLE\",\"programDescription\":\"$DESCRIPTION\",\"programIcon\":\"$ICON\",\"programDownloadKey\":\"$key\"}" \
  "$BASE/rest/program" | sed -E 's/.*"programDownloadKey":"([^"]*)".*/\1/')
url=$(curl -sf -H "$auth" "$BASE/rest/programBinary?downloadKey=$entry" | sed -E 's/.*"downloadUrl":"([^"]*)".*/\1/')
curl -sf -o "$OUT/curl.quillmarsh" "$url"
cmp -s "$DOC" "$OUT/curl.quillmarsh"
SH
chmod +x "$work/curl_roundtrip.sh"

# The store's first upload and download (its folders, statements and caches)
# are paid once here, by neither side's program, so that the cold runs below
# compare the two clients rather than the store's first use.
/usr/bin/python3 - <<'PY'
import json, os, urllib.request
base, auth = os.environ["BASE"], os.environ["QUILLMARSH_BENCH_TOKEN"]
def call(path, data=None, kind=None):
    request = urllib.request.Request(base + path if path.startswith("/") else path, data=data)
    request.add_header("Authorization", auth)
    if kind:
        request.add_header("Content-Type", kind)
    with urllib.request.urlopen(request, timeout=60) as reply:
        return reply.read()
document = open(os.environ["DOC"], "rb").read()
key = json.loads(call("/rest/programBinary", document, "application/octet-stream"))["data"]["downloadKey"]
entry = {"programTitle": "warm-up", "programDescription": "", "programIcon": "", "programDownloadKey": key}
key = json.loads(call("/rest/program", json.dumps(entry).encode(), "application/json"))["data"]["programDownloadKey"]
url = json.loads(call("/rest/programBinary?downloadKey=" + key))["data"]["downloadUrl"]
assert call(url) == document, "the warm-up download differs"
PY

source "$root/bench/measure.sh"
MEASURE_DIR=$work
# One run of a side: "wall-ms cpu-s" appended to the array named by the side.
run_side() {
  local -n side_runs=$1
  local start end
  shift
  start=$(date +%s%N)
  measure_into side_runs "%U %S" "$@"
  end=$(date +%s%N)
  side_runs[-1]=$(awk -v ms="$(( (end - start) / 1000 ))" '{printf "%.1f %.3f", ms / 1000, $1 + $2}' <<< "${side_runs[-1]}")
}
RUNS=${RUNS:-15}
echo "document: $(stat -c %s "$DOC") bytes"
# The first run of each side is a fresh process on files just written (cold),
# then the sides take turns. The 1-minute load average is taken before each pair.
application=(); curl=(); loads=()
loads+=("$(cut -d' ' -f1 /proc/loadavg)")
run_side application "$client" "$DOC" "$OUT"
run_side curl "$work/curl_roundtrip.sh"
cmp -s "$DOC" "$OUT/roundtrip.quillmarsh" || { echo "online_roundtrip_vs_curl: the application's download differs"; exit 1; }
for _ in $(seq "$RUNS"); do
  loads+=("$(cut -d' ' -f1 /proc/loadavg)")
  run_side application "$client" "$DOC" "$OUT"
  run_side curl "$work/curl_roundtrip.sh"
done
echo "  load (1 min) before each pair: $(printf '%s ' "${loads[@]}"); now $(load_average)"
read -r app_cold_ms app_cold_cpu <<< "${application[0]}"
read -r curl_cold_ms curl_cold_cpu <<< "${curl[0]}"
app_ms=$(col 1 "${application[@]:1}"); app_cpu=$(col 2 "${application[@]:1}")
curl_ms=$(col 1 "${curl[@]:1}"); curl_cpu=$(col 2 "${curl[@]:1}")
printf '  application: cold %6.1f ms, CPU %.3f s | warm median of %d: %6.1f ms, CPU %.3f s\n' \
  "$app_cold_ms" "$app_cold_cpu" "$RUNS" "$app_ms" "$app_cpu"
printf '  curl:        cold %6.1f ms, CPU %.3f s | warm median of %d: %6.1f ms, CPU %.3f s\n' \
  "$curl_cold_ms" "$curl_cold_cpu" "$RUNS" "$curl_ms" "$curl_cpu"
awk -v a="$app_cold_ms" -v b="$curl_cold_ms" -v c="$app_ms" -v d="$curl_ms" -v e="$app_cpu" -v f="$curl_cpu" \
  'BEGIN {printf "  ratio time cold %.2f, warm %.2f; CPU warm %.2f\n", a / b, c / d, e / f}'
