#!/usr/bin/env bash
# Detection on the same 32 pictures (640x480) with the MobileNet-sized graph of
# vision_detector_model.py: the application's model runtime against Python +
# OpenCV DNN (one network, OpenCV's threads), each a whole process started for
# every run (runs alternate), timed the same way by /usr/bin/time: pictures per
# second over the whole process (start, model load, 32 pictures: cold) and over
# the pictures alone as each side times them (warm), and peak memory, medians.
set -euo pipefail
BUILD=${BUILD:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
[[ "$BUILD" = /* ]] || BUILD="$ROOT/$BUILD"
TOOL=${TOOL:-$BUILD/bench/bench_vision_detection_file}
RUNS=${RUNS:-7}
[ -x "$TOOL" ] || { echo "detection_vs_python: $TOOL is not built"; exit 0; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$ROOT/bench/vision_detector_model.py" "$work"
model="$work/vision_bench_detector.onnx"
cat > "$work/detect.py" <<'PY'
import sys
import time
import cv2
import numpy as np
net = cv2.dnn.readNetFromONNX(sys.argv[1])
start = time.perf_counter()
for i in range(32):
    hsv = np.full((480, 640, 3), (i * 11 // 2, 200, 200), np.uint8)
    picture = cv2.cvtColor(hsv, cv2.COLOR_HSV2BGR)
    blob = cv2.dnn.blobFromImage(picture, 1 / 255.0, (224, 224), swapRB=True)
    net.setInput(blob, "image")
    confidence, coordinates = net.forward(["confidence", "coordinates"])
print(f"{time.perf_counter() - start:.4f}")
PY

measure() { # prints "seconds kilobytes picture-seconds"
  local pictures
  pictures=$(/usr/bin/time -f "%e %M" -o "$work/t" "$@" 2>/dev/null | tail -1)
  echo "$(cat "$work/t") $pictures"
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
col() { local i=$1; shift; printf '%s\n' "$@" | awk -v i="$i" '{print $i}' | median; }

ours=(); python=()
for _ in $(seq "$RUNS"); do
  ours+=("$(measure "$TOOL" "$model" 32)")
  python+=("$(measure /usr/bin/python3 "$work/detect.py" "$model")")
done
ours_s=$(col 1 "${ours[@]}"); py_s=$(col 1 "${python[@]}")
ours_kb=$(col 2 "${ours[@]}"); py_kb=$(col 2 "${python[@]}")
ours_w=$(col 3 "${ours[@]}"); py_w=$(col 3 "${python[@]}")
echo "detection, 32 pictures 640x480, whole process, median of $RUNS"
awk -v s="$ours_s" -v k="$ours_kb" 'BEGIN {printf "  quillmarsh:          %.1f pictures/s (%.2f s), peak %d kB\n", 32 / s, s, k}'
awk -v s="$py_s" -v k="$py_kb" 'BEGIN {printf "  python3 + OpenCV:    %.1f pictures/s (%.2f s), peak %d kB\n", 32 / s, s, k}'
awk -v a="$ours_s" -v b="$py_s" -v c="$ours_kb" -v d="$py_kb" \
  'BEGIN {printf "  ratio pictures/s %.2f, memory %.2f\n", b / a, c / d}'
awk -v a="$ours_w" -v b="$py_w" \
  'BEGIN {printf "  warm (pictures only): quillmarsh %.1f pictures/s, python3 %.1f pictures/s, ratio %.2f\n", 32 / a, 32 / b, b / a}'
