#!/usr/bin/env bash
# Builds everything and runs every check: formatting, the type check, the C++ tests (CTest),
# the UI tests in Node against the real headless bridge, and the end-to-end journeys in the
# real application under Xvfb. Fails on the first failing step.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

step() { printf '\n== %s\n' "$*"; }

step "format"
mapfile -t cxx < <(git ls-files -co --exclude-standard -- '*.cpp' '*.hpp' | grep -v '^build/')
clang-format-14 --dry-run --Werror "${cxx[@]}"
npx prettier --check --log-level warn .

step "type check"
npm run --silent typecheck

step "build"
cmake --preset ci >/dev/null
cmake --build build/ci

step "C++ tests"
ctest --preset ci -j2

step "UI tests"
export TOLVANE_BRIDGE="$PWD/build/ci/host/cli/tolvane-bridge"
node scripts/build-ui-tests.mjs build/ui-tests
node --test build/ui-tests/

step "end-to-end journeys"
export TOLVANE_APP="$PWD/build/ci/host/app/tolvane"
# The workspace boots through the device identity, which lives in the Secret Service: the
# journeys get a throwaway, unlocked keyring of their own.
keyring=()
if [[ -x host/store/tests/with-keyring.sh ]]; then
  keyring=(host/store/tests/with-keyring.sh)
fi
dbus-run-session -- "${keyring[@]}" xvfb-run -a -s "-screen 0 1600x1000x24" node --test --test-concurrency=1 e2e/
