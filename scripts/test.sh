#!/usr/bin/env bash
# Builds everything and runs every check: formatting, the type check, bounded fuzzing, the C++
# tests (CTest, including the keyring tests in a private D-Bus session), the Debian package
# (lintian, install, upgrade and removal in a throwaway root), the UI tests in Node against the
# real headless bridge, and the end-to-end journeys in the real application under Xvfb. Fails on
# the first failing step.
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

step "fuzzing (replays the seed corpus, then fuzzes each target for a bounded time)"
if [ -n "${CI:-}" ]; then default_fuzz=60; else default_fuzz=15; fi
TOLVANE_FUZZ_SECONDS="${TOLVANE_FUZZ_SECONDS:-$default_fuzz}" bash host/fuzz/run.sh

step "C++ tests"
ctest --preset ci -j2

step "package (the ci build's programs, as the release package holds them)"
bash packaging/tests/check_package.sh build/ci

step "UI tests"
export TOLVANE_BRIDGE="$PWD/build/ci/host/cli/tolvane-bridge"
node scripts/build-ui-tests.mjs build/ui-tests
node --test build/ui-tests/

step "end-to-end journeys"
export TOLVANE_APP="$PWD/build/ci/host/app/tolvane"
# A private session bus with a throwaway, unlocked keyring: the app's device key and credential
# store work as on a desktop, and the user's own keyring is never touched.
dbus-run-session -- host/store/tests/with-keyring.sh \
  xvfb-run -a -s "-screen 0 1600x1000x24" node --test --test-concurrency=1 e2e/
