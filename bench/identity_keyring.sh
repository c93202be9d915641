#!/usr/bin/env bash
# Runs the identity benchmark against a throwaway keyring in a private D-Bus session.
#   bench/identity_keyring.sh [build dir, default build/dev] [benchmark args...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/dev}
shift || true
exec dbus-run-session -- "$root/host/store/tests/with-keyring.sh" "$build/bench/identity_keyring_bench" "$@"
