#!/usr/bin/env bash
# Builds the fuzz preset, writes the seed corpus and fuzzes for SECONDS (default 120).
# Any crash, sanitizer report or tally mismatch ends the run with a non-zero status and
# leaves the input in build-fuzz/artifacts/. Usage: fuzz/run.sh [SECONDS] [-- LIBFUZZER-FLAGS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-120}
shift || true
[ "${1:-}" = "--" ] && shift

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)" >/dev/null
seeds=build-fuzz/seeds
corpus=build-fuzz/corpus
mkdir -p "$seeds" "$corpus" build-fuzz/artifacts
build-fuzz/fuzz/make_seeds "$seeds"
set +e
build-fuzz/fuzz/fuzz_bitmap -max_total_time="$seconds" -max_len=8192 -print_final_stats=1 \
    -dict=fuzz/bmp.dict -artifact_prefix=build-fuzz/artifacts/ "$@" "$corpus" "$seeds" \
    >build-fuzz/fuzz.log 2>&1
status=$?
set -e
# The summary, and on a finding the sanitizer's report and the input that caused it.
grep -E '^(INFO: seed corpus|Done|stat::number_of_executed_units|stat::new_units_added)' build-fuzz/fuzz.log || true
if [ "$status" -ne 0 ]; then
    grep -v -E '^(#[0-9]+|INFO:)' build-fuzz/fuzz.log | tail -n 60
    echo "fuzzing found a failure (status $status): build-fuzz/fuzz.log, build-fuzz/artifacts/"
fi
exit "$status"
