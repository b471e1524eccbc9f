#!/usr/bin/env bash
# The built application loads the vision runtime module on first use: a text
# recognition through it reads the word, and the same executable without the
# module beside it ends in a clear error instead of a crash.
# Usage: vision_module.sh APPLICATION PROBE
set -uo pipefail
app=$1
probe=$2
source "$(dirname "$0")/probe_environment.sh"
# The whole application quits with its windows and script engines still up,
# which is not what this test looks at (the folders' own tests check leaks).
export ASAN_OPTIONS="$ASAN_OPTIONS detect_leaks=0"

# Runs the application with the probe; the exit status and the line the probe prints must match.
expect() {
  local name=$1 exe=$2 status=$3 pattern=$4 output actual
  output=$(timeout 120 env LD_PRELOAD="$probe" "$exe" 2>"$work/stderr")
  actual=$?
  echo "$name: exit $actual, $(grep -E '^(recognized|error|model):' <<<"$output")"
  if [ "$actual" -ne "$status" ] || ! grep -qE "$pattern" <<<"$output"; then
    cat "$work/stderr"
    exit 1
  fi
}

expect "with the module" "$app" 0 '^recognized: HARBOUR'
# A graph that crashes OpenCV's importer is read by the model reader beside
# the application, and refused while the application lives on.
if [ -n "${3:-}" ]; then
  export QUILLMARSH_PROBE_MODEL=$3
  expect "a hostile graph" "$app" 0 \
    '^model: unknownError\("cannot load model: the file could not be read safely: reading it stopped with signal 11'
  # The application copied with its module but not the reader runs no other
  # reader (the build tree's is not known to it): the graph is not read.
  mkdir "$work/without-reader"
  cp "$app" "$(dirname "$app")/libquillmarsh_vision_runtime.so" "$work/without-reader/"
  expect "without the reader" "$work/without-reader/$(basename "$app")" 0 \
    '^model: unknownError\("cannot read model graphs: the model reader is missing \(looked for '"$work"'/without-reader/quillmarsh-model-reader\)'
  unset QUILLMARSH_PROBE_MODEL
fi
cp "$app" "$work/quillmarsh"
expect "without the module" "$work/quillmarsh" 1 \
  '^error: unknownError\("cannot load the vision runtime: .*libquillmarsh_vision_runtime\.so'
