# Sourced by the scripts that run the built application with a preloaded
# probe: a private home and caches in $work (removed at exit), the offscreen
# platform, and store addresses where nothing answers, so that the application
# reaches no store while it runs.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
export QT_QPA_PLATFORM=offscreen
export QUILLMARSH_REST_URL=http://127.0.0.1:9 QUILLMARSH_WEB_URL=http://127.0.0.1:9 QUILLMARSH_IMAGE_URL=http://127.0.0.1:9/
# Under AddressSanitizer the preloaded probe comes before the sanitizer's runtime.
export ASAN_OPTIONS="${ASAN_OPTIONS:-} verify_asan_link_order=0"
mkdir -p "$HOME"
