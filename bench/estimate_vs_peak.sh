#!/usr/bin/env bash
# What a model run is estimated to hold against what it takes: ordinary
# networks (tests/fixtures/vision_sound_models.py: a style transfer, a
# detector of 80 classes, a sub-pixel upscaler) at several sides, and the
# tests' image generation pipeline (tests/fixtures/vision_models.py) at
# several latent sides, one picture of one step, from text, with its safety
# checker on ("checked") and from a 512 x 512 starting picture ("started"),
# and the tests' small pipeline with a safety checker or an encoder of a
# large declared picture (tests/fixtures/vision_pipeline_shape_models.py) at
# several picture sides, and with a text encoder of many declared token ids
# (tests/fixtures/vision_pipeline_output_models.py); each run a whole process of
# its own (build/bench/estimate_vs_peak) that reads the growth of its peak
# resident memory (VmHWM) over what it held before the run.
# Prints the estimate, its parts, the measured peak and their ratio; a run the
# estimate refuses prints "refused".
set -euo pipefail
BUILD=${BUILD:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
[[ "$BUILD" = /* ]] || BUILD="$ROOT/$BUILD"
TOOL=${TOOL:-$BUILD/bench/estimate_vs_peak}
SIDES=${SIDES:-"640 1024 1536 2048"}
LATENTS=${LATENTS:-"96 256 512 768"}
PICTURES=${PICTURES:-"2048 4096 8192"}
TOKENS=${TOKENS:-"10000000 50000000 100000000"}
[ -x "$TOOL" ] || { echo "estimate_vs_peak: $TOOL is not built"; exit 0; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck disable=SC2086
/usr/bin/python3 "$ROOT/tests/fixtures/vision_sound_models.py" "$work" $SIDES
/usr/bin/python3 - "$work" "$ROOT/tests/fixtures" "$LATENTS" "$PICTURES" "$TOKENS" <<'PY'
import sys
sys.path.insert(0, sys.argv[2])
latents, pictures, tokens = sys.argv[3].split(), sys.argv[4].split(), sys.argv[5].split()
sys.argv = [sys.argv[0], sys.argv[1]]
import vision_models
import vision_pipeline_shape_models as shapes
import vision_pipeline_output_models as outputs
for side in latents:
    vision_models.diffusion_pipeline("pipeline_" + side, int(side))
for side in map(int, pictures):
    shapes.checker(shapes.pipeline("checker_%d" % side), side)
    shapes.encoder(shapes.pipeline("encoder_%d" % side), side, shapes.SIDE, side // shapes.SIDE)
for ids in map(int, tokens):
    outputs.long_text_encoder(shapes.pipeline("tokens_%d" % ids), ids)
PY

mib() { awk -v b="$1" 'BEGIN {printf "%.0f", b / 1048576}'; }
echo "model run: estimate against peak resident growth, MiB; load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s %5s %8s %8s %8s %8s %8s %6s\n' network side estimate picture layers results peak ratio
# run NAME SIDE ARGUMENTS...: one run of the tool.
run() {
  local name=$1 side=$2 out
  shift 2
  out=$("$TOOL" "$@" 2>/dev/null) || { echo "estimate_vs_peak: $name at $side failed" >&2; exit 1; }
  read -r _ total picture layers results <<<"$(grep '^estimate' <<<"$out")"
  if grep -q '^refused' <<<"$out"; then
    printf '%-10s %5s %8s %8s %8s %8s %8s %6s\n' "$name" "$side" "$(mib "$total")" "$(mib "$picture")" \
      "$(mib "$layers")" "$(mib "$results")" refused -
    return
  fi
  local peak
  peak=$(awk '/^peak/ {print $2}' <<<"$out")
  printf '%-10s %5s %8s %8s %8s %8s %8s %6s\n' "$name" "$side" "$(mib "$total")" "$(mib "$picture")" \
    "$(mib "$layers")" "$(mib "$results")" "$(mib "$peak")" "$(awk -v a="$total" -v b="$peak" 'BEGIN {printf "%.2f", a / b}')"
}
for side in $SIDES; do run style "$side" "$work/vision_sound_style.onnx" "$side"; done
for side in $SIDES; do run detector "$side" "$work/vision_sound_detector_$side.onnx" "$side"; done
for side in $SIDES; do run upscaler "$side" "$work/vision_sound_upscaler_$side.onnx" "$side"; done
for side in $LATENTS; do run pipeline "$side" --pipeline "$work/pipeline_$side"; done
for side in $LATENTS; do run checked "$side" --pipeline "$work/pipeline_$side" --safety; done
for side in $LATENTS; do run started "$side" --pipeline "$work/pipeline_$side" --start; done
for side in $PICTURES; do run checker "$side" --pipeline "$work/checker_$side" --safety; done
for side in $PICTURES; do run encoder "$side" --pipeline "$work/encoder_$side" --start; done
for ids in $TOKENS; do run tokens "$ids" --pipeline "$work/tokens_$ids"; done
