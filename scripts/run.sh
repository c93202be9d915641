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
  if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    # No desktop session either: give the app a private bus with a throwaway, unlocked keyring
    # (its device key lasts as long as this run) and keep its data in build/headless-data.
    export TOLVANE_DATA_DIR="${TOLVANE_DATA_DIR:-$PWD/build/headless-data}"
    echo "run: no session bus; using a throwaway keyring and the data folder $TOLVANE_DATA_DIR"
    dbus-run-session -- host/store/tests/with-keyring.sh \
      env TOLVANE_DATA_DIR="$TOLVANE_DATA_DIR" TOLVANE_SCREENSHOT="$TOLVANE_SCREENSHOT" \
      xvfb-run -a -s "-screen 0 1600x1000x24" "$app" "$@"
  else
    xvfb-run -a -s "-screen 0 1600x1000x24" "$app" "$@"
  fi
else
  run_session "$app" "$@"
fi
