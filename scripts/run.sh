#!/usr/bin/env bash
# Builds Tolvane and starts it. Without a display it runs inside a virtual one (Xvfb) and
# writes a screenshot of the window to build/screenshots/tolvane.png once the page has loaded.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset dev -DTOLVANE_BUILD_APP=ON >/dev/null
cmake --build build/dev --target tolvane
app="$PWD/build/dev/host/app/tolvane"

run_session() {
  # A private session bus, so GLib starts no helpers that outlive the app.
  if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then "$@"; else dbus-run-session -- "$@"; fi
}

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  mkdir -p build/screenshots
  export TOLVANE_SCREENSHOT="$PWD/build/screenshots/tolvane.png"
  echo "run: no display found; starting Tolvane inside Xvfb (screenshot: $TOLVANE_SCREENSHOT). Ctrl+C stops it."
  run_session xvfb-run -a -s "-screen 0 1600x1000x24" "$app" "$@"
else
  run_session "$app" "$@"
fi
