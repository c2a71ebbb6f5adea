#!/bin/sh
# Runs a command on an X display of its own. Xvfb picks a free display
# number itself (-displayfd), so tests running side by side never race for
# one the way a probe-then-start wrapper can. -noreset: a server that resets
# when its last client leaves drops the connections being set up meanwhile.
set -eu
dir=$(mktemp -d)
xvfb=
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
Xvfb -displayfd 3 -noreset -screen 0 1280x900x24 -nolisten tcp 3>"$dir/display" >/dev/null 2>&1 &
xvfb=$!
tries=0
until grep -q '^[0-9]' "$dir/display" 2>/dev/null; do
  tries=$((tries + 1))
  if [ "$tries" -gt 300 ] || ! kill -0 "$xvfb" 2>/dev/null; then
    echo "with_display: Xvfb reported no display" >&2
    exit 1
  fi
  sleep 0.1
done
status=0
DISPLAY=":$(head -n 1 "$dir/display")" "$@" || status=$?
exit "$status"
