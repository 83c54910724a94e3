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
build-fuzz/fuzz/fuzz_bitmap -max_total_time="$seconds" -max_len=8192 -print_final_stats=1 \
    -dict=fuzz/bmp.dict -artifact_prefix=build-fuzz/artifacts/ "$@" "$corpus" "$seeds" 2>&1 |
    grep -E '^(Done|stat::number_of_executed_units|==|SUMMARY|INFO: seed corpus|.*ERROR|.*deadly|.*Test unit written)' || true
exit "${PIPESTATUS[0]}"
