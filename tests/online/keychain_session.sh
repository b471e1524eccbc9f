#!/bin/sh
# Runs a test binary against a Secret Service of its own: a private session
# bus (dbus-run-session) with an unlocked gnome-keyring-daemon, in a temporary
# home, so the user's keyring is never touched. The daemon ends with the bus.
# usage: keychain_session.sh TEST_BINARY [ARGUMENTS...]
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
export QUILLMARSH_KEYCHAIN_TEST=1
unset DISPLAY WAYLAND_DISPLAY
dbus-run-session -- sh -c '
  printf quillmarsh-test | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
  exec "$@"' keychain "$@"
