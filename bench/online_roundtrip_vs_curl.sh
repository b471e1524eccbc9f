#!/usr/bin/env bash
# Publish + download round trip of a 5 MB snippet document against a local
# quillmarsh-store: the application's transfer model (online_roundtrip_client)
# next to curl sending and fetching the same bytes at the same endpoints
# (upload, entry, download address, file). Both sides are whole processes
# timed by hyperfine; a cold first run of each is shown apart.
# usage: bench/online_roundtrip_vs_curl.sh [BUILD_DIR]   (default: $BUILD, else build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-${BUILD:-$root/build}}")
store="${QUILLMARSH_STORE:-$build/src/service/quillmarsh-store}"
client="$build/bench/online_roundtrip_client"
for tool in "$store" "$client"; do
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
# comment (the store entry itself, title and description, stays small).
python3 - "$work/doc.quillmarsh" "$root/examples/hello.quillmarsh" <<'PY'
import base64, json, sys
doc = json.load(open(sys.argv[2]))
block = next(s for s in doc["statements"] if "code" in s)
line = "// benchmark payload: a long script comment line\n"
code = base64.b64decode(block["code"]).decode() + "\n" + line * (5 * 1024 * 1024 * 3 // 4 // len(line))
block["code"] = base64.b64encode(code.encode()).decode()
open(sys.argv[1], "w").write(json.dumps(doc, separators=(",", ":")))
PY
export QUILLMARSH_BENCH_TOKEN
QUILLMARSH_BENCH_TOKEN=$("$client" --sign-up bench@example.com "correct horse battery")
export DOC="$work/doc.quillmarsh" OUT="$work/out" BASE="$base"
# The entry curl creates: the same title, description and icon, as JSON text.
read -r TITLE DESCRIPTION ICON < <(python3 -c '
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

echo "document: $(stat -c %s "$DOC") bytes; load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "cold (first run of each):"
hyperfine --runs 1 --style basic -n application "$client $DOC $OUT" -n curl "$work/curl_roundtrip.sh"
echo "warm:"
hyperfine --warmup 2 --runs 15 --style basic -n application "$client $DOC $OUT" -n curl "$work/curl_roundtrip.sh"
