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

# Python's side needs OpenCV's bindings (Debian's, for Debian's python3).
if ! /usr/bin/python3 -c 'import cv2' 2>/dev/null; then
  apt-get install -y -q python3-opencv >/dev/null || { echo "detection_vs_python: python3-opencv is not installed"; exit 1; }
fi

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

source "$ROOT/bench/measure.sh"
MEASURE_DIR=$work
# Each run: "seconds kilobytes picture-seconds" (the last as the side prints it).
ours=(); python=()
for _ in $(seq "$RUNS"); do
  measure_into ours "%e %M" "$TOOL" "$model" 32
  ours[-1]+=" $(tail -n 1 "$work/stdout")"
  measure_into python "%e %M" /usr/bin/python3 "$work/detect.py" "$model"
  python[-1]+=" $(tail -n 1 "$work/stdout")"
done
ours_s=$(col 1 "${ours[@]}"); py_s=$(col 1 "${python[@]}")
ours_kb=$(col 2 "${ours[@]}"); py_kb=$(col 2 "${python[@]}")
ours_w=$(col 3 "${ours[@]}"); py_w=$(col 3 "${python[@]}")
echo "detection, 32 pictures 640x480, whole process, median of $RUNS; load $(load_average)"
awk -v s="$ours_s" -v k="$ours_kb" 'BEGIN {printf "  quillmarsh:          %.1f pictures/s (%.2f s), peak %d kB\n", 32 / s, s, k}'
awk -v s="$py_s" -v k="$py_kb" 'BEGIN {printf "  python3 + OpenCV:    %.1f pictures/s (%.2f s), peak %d kB\n", 32 / s, s, k}'
awk -v a="$ours_s" -v b="$py_s" -v c="$ours_kb" -v d="$py_kb" \
  'BEGIN {printf "  ratio pictures/s %.2f, memory %.2f\n", b / a, c / d}'
awk -v a="$ours_w" -v b="$py_w" \
  'BEGIN {printf "  warm (pictures only): quillmarsh %.1f pictures/s, python3 %.1f pictures/s, ratio %.2f\n", 32 / a, 32 / b, b / a}'
