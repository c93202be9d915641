#!/usr/bin/env bash
# Runs a command against a throwaway, unlocked Secret Service, never the user's own keyring:
#   dbus-run-session -- host/store/tests/with-keyring.sh <command> [args...]
# HOME and the XDG folders point into a scratch folder that is removed afterwards; the keyring
# daemon is started here, unlocked with a throwaway password, and stopped at the end.
set -euo pipefail

if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
    echo "with-keyring.sh: run me under dbus-run-session" >&2
    exit 2
fi

bus_query() {
    dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        "org.freedesktop.DBus.$1" string:org.freedesktop.secrets 2>/dev/null
}

# A Secret Service already on this bus means this is not a private session: refuse rather
# than risk writing into someone's keyring.
if bus_query NameHasOwner | grep -q true; then
    echo "with-keyring.sh: a Secret Service already runs on this bus; use a private dbus-run-session" >&2
    exit 2
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-keyring.XXXXXX")
export HOME="$scratch/home"
export XDG_RUNTIME_DIR="$scratch/run"
export XDG_DATA_HOME="$HOME/.local/share"
export XDG_CONFIG_HOME="$HOME/.config"
export XDG_CACHE_HOME="$HOME/.cache"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
# No display: an unexpected prompt must fail, not wait for someone to answer it.
unset DISPLAY WAYLAND_DISPLAY

printf 'pass' | gnome-keyring-daemon --foreground --unlock --components=secrets >"$scratch/daemon.log" 2>&1 &
daemon=$!
cleanup() {
    # A test may have restarted the daemon; stop whichever one serves the name now, too.
    local current
    current=$(bus_query GetConnectionUnixProcessID | awk '{print $NF}' || true)
    if [[ -n "$current" && "$current" != "$daemon" ]]; then
        kill "$current" 2>/dev/null || true
    fi
    kill "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT

for _ in $(seq 1 100); do
    if bus_query NameHasOwner | grep -q true; then
        break
    fi
    if ! kill -0 "$daemon" 2>/dev/null; then
        break
    fi
    sleep 0.1
done
owner_pid=$(bus_query GetConnectionUnixProcessID | awk '{print $NF}' || true)
if [[ "$owner_pid" != "$daemon" ]]; then
    echo "with-keyring.sh: the throwaway keyring daemon did not come up" >&2
    cat "$scratch/daemon.log" >&2
    exit 1
fi

# The keyring tests and the benchmark refuse to run without this mark, so that starting them
# by hand on a desktop never writes to (or clears entries of) the user's own keyring.
export TOLVANE_PRIVATE_KEYRING="$scratch"

status=0
"$@" || status=$?
exit "$status"
