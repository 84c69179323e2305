#!/bin/sh
# Runs one test program under a private X server. The server picks a free display itself
# (-displayfd), so tests started side by side never race for one; xvfb-run -a could hand two of
# them the same number. Exit 77 (ctest: skipped) with the reason printed when no X server can be
# started here. VX_XVFB_SCREEN (WIDTHxHEIGHTxDEPTH) sets the screen; 1280x1024x24 by default.
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "SKIPPED: Xvfb is not installed (package xvfb)"
  exit 77
fi
dir=$(mktemp -d) || exit 1
mkfifo "$dir/display" || exit 1
Xvfb -displayfd 3 -screen 0 "${VX_XVFB_SCREEN:-1280x1024x24}" -nolisten tcp 3>"$dir/display" 2>"$dir/server.log" &
server=$!
stop() {
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  rm -rf "$dir"
}
trap 'stop; exit 143' TERM INT HUP
# The server writes its display number once it accepts clients, and closes the pipe if it fails.
read -r display <"$dir/display"
if [ -z "$display" ]; then
  echo "SKIPPED: Xvfb could not start: $(cat "$dir/server.log")"
  stop
  exit 77
fi
DISPLAY=":$display" "$@"
status=$?
stop
exit $status
