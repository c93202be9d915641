#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 in their own build folder, replays the seed corpus
# as a regression check, then fuzzes each target for a bounded time.
#   host/fuzz/run.sh                 (TOLVANE_FUZZ_SECONDS=20 per target by default)
#   TOLVANE_FUZZ_SECONDS=0 host/fuzz/run.sh   replays the seeds only
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${TOLVANE_FUZZ_BUILD_DIR:-$root/build/fuzz}
seconds=${TOLVANE_FUZZ_SECONDS:-20}
targets=(base64 manifest message verify)

cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTOLVANE_BUILD_FUZZ=ON -DTOLVANE_BUILD_APP=OFF -DTOLVANE_BUILD_TESTS=OFF -DTOLVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j2 --target "${targets[@]/#/fuzz_}"

passed=0
failed=0
for target in "${targets[@]}"; do
    binary="$build/host/fuzz/fuzz_$target"
    seeds="$root/host/fuzz/corpus/$target"
    work="$build/fuzz-corpus/$target"
    artifacts="$build/fuzz-artifacts/$target/"
    mkdir -p "$work" "$artifacts"

    echo "== fuzz_$target: replaying $(find "$seeds" -type f | wc -l) seeds"
    ok=1
    if ! "$binary" -artifact_prefix="$artifacts" "$seeds"/* >"$build/fuzz_$target.replay.log" 2>&1; then
        ok=0
        tail -n 40 "$build/fuzz_$target.replay.log"
    fi
    if [[ $ok == 1 && $seconds -gt 0 ]]; then
        echo "== fuzz_$target: fuzzing for ${seconds}s"
        # New inputs go to the work folder (first); the seeds are only read.
        if ! "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
            -artifact_prefix="$artifacts" -print_final_stats=1 "$work" "$seeds" >"$build/fuzz_$target.log" 2>&1; then
            ok=0
            tail -n 40 "$build/fuzz_$target.log"
        else
            grep -E '^stat::number_of_executed_units|^Done' "$build/fuzz_$target.log" || true
        fi
    fi
    if [[ $ok == 1 ]]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "fuzz_$target FAILED; reproducer in $artifacts"
    fi
done

echo "fuzz: $passed passed, $failed failed"
[[ $failed == 0 ]]
