#!/usr/bin/env bash
# Builds Tolvane and starts it. Without a display it runs inside a virtual one (Xvfb) and
# writes a screenshot of the window to build/screenshots/tolvane.png once the page has loaded.
# With --with-service it also starts the local service (tolvane-service) on 127.0.0.1 with the
# demo account of service/demo/seed.json and points the app at it; without it the app stays in
# local mode.
set -euo pipefail
cd "$(dirname "$0")/.."
with_service=0
if [ "${1:-}" = "--with-service" ]; then
  with_service=1
  shift
fi
bash scripts/setup.sh
cmake --preset dev -DTOLVANE_BUILD_APP=ON >/dev/null
targets=(tolvane)
[ "$with_service" = 1 ] && targets+=(tolvane-service)
cmake --build build/dev --target "${targets[@]}"
app="$PWD/build/dev/host/app/tolvane"

if [ "$with_service" = 1 ]; then
  mkdir -p build/service
  service_out="build/service/stdout.txt"
  : >"$service_out"
  build/dev/service/tolvane-service --port 0 --store build/service/service.db \
    --seed service/demo/seed.json --log build/service/requests.log >"$service_out" &
  service_pid=$!
  trap 'kill "$service_pid" 2>/dev/null || true' EXIT
  origin=""
  for _ in $(seq 1 100); do
    origin="$(sed -n 's/^tolvane-service listening on //p' "$service_out")"
    [ -n "$origin" ] && break
    kill -0 "$service_pid" 2>/dev/null || { echo "run: tolvane-service did not start" >&2; exit 1; }
    sleep 0.1
  done
  [ -n "$origin" ] || { echo "run: tolvane-service did not report its address" >&2; exit 1; }
  export TOLVANE_SERVICE_ORIGIN="$origin"
  echo "run: local service at $origin (demo account demo@tolvane.test / tolvane-demo-password; log build/service/requests.log)"
fi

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
