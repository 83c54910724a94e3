#!/usr/bin/env bash
# Builds the fuzz preset, writes the seed corpora and fuzzes each target for SECONDS
# (default 120): fuzz_bitmap (the counter's analysis), fuzz_tobmp (the converter's
# readers of a picture's own fields, APNG compositing and command line) and fuzz_converter
# (the converter's whole decoding road). Any crash, sanitizer report, tally
# mismatch or buffer over 1 GiB ends the run with a non-zero status and leaves the input
# in build-fuzz/artifacts/. Usage: fuzz/run.sh [SECONDS] [-- LIBFUZZER-FLAGS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-120}
shift || true
[ "${1:-}" = "--" ] && shift

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)" >/dev/null
mkdir -p build-fuzz/artifacts build-fuzz/seeds build-fuzz/picture-seeds
build-fuzz/fuzz/make_seeds build-fuzz/seeds
# The converter's own test pictures, made with Debian's python3 and Pillow.
/usr/bin/python3 fuzz/make_picture_seeds.py build-fuzz/picture-seeds

# fuzz NAME PROGRAM DICTIONARY MAX-LEN SEEDS [FLAGS...]
fuzz() {
    local target=$1 program=$2 dictionary=$3 max_len=$4 seeds=$5 status
    shift 5
    local corpus=build-fuzz/corpus-$target log=build-fuzz/$target.log
    mkdir -p "$corpus"
    echo "== $target, $seconds s"
    set +e
    "$program" -max_total_time="$seconds" -max_len="$max_len" -print_final_stats=1 \
        -dict="$dictionary" -artifact_prefix=build-fuzz/artifacts/ "$@" "$corpus" "$seeds" \
        >"$log" 2>&1
    status=$?
    set -e
    # The summary, and on a finding the sanitizer's report and the input that caused it.
    grep -E '^(INFO: seed corpus|Done|stat::number_of_executed_units|stat::new_units_added|stat::peak_rss_mb)' "$log" || true
    grep -E '^#[0-9]+.*(cov|ft):' "$log" | tail -n 1 || true
    if [ "$status" -ne 0 ]; then
        grep -v -E '^(#[0-9]+|INFO:)' "$log" | tail -n 60
        echo "fuzzing $target found a failure (status $status): $log, build-fuzz/artifacts/"
        exit "$status"
    fi
}

fuzz fuzz_bitmap build-fuzz/fuzz/fuzz_bitmap fuzz/bmp.dict 8192 build-fuzz/seeds "$@"
fuzz fuzz_tobmp build-fuzz/fuzz/fuzz_tobmp fuzz/picture.dict 65536 build-fuzz/picture-seeds \
    -malloc_limit_mb=1024 "$@"
# The C++ converter's whole decoding road, its libraries inside, where they are installed.
# A page's bits may take up to 2 GiB (bwtally's limit: a 65535 x 65535 GIF screen in a few
# bytes is a page of 512 MiB, its canvas as much again), so the malloc limit is above that.
if [ -x build-fuzz/fuzz/fuzz_converter ]; then
    fuzz fuzz_converter build-fuzz/fuzz/fuzz_converter fuzz/picture.dict 65536 \
        build-fuzz/picture-seeds -malloc_limit_mb=2100 -rss_limit_mb=4096 -timeout=30 "$@"
    mkdir -p build-fuzz/lzw-seeds
    fuzz fuzz_lzw build-fuzz/fuzz/fuzz_lzw fuzz/picture.dict 65536 build-fuzz/lzw-seeds "$@"
fi

# The converter's readers as a 32-bit program too, where sizes wrap at 4 GiB: wherever the
# 32-bit C++ library is (Debian: lib32stdc++-12-dev, libc6-dev-i386, linux-libc-dev:i386).
if cmake --preset fuzz-i686 >/dev/null 2>&1 &&
    cmake --build --preset fuzz-i686 -j"$(nproc)" --target fuzz_tobmp >build-fuzz/i686.log 2>&1; then
    fuzz fuzz_tobmp-i686 build-fuzz-i686/fuzz/fuzz_tobmp fuzz/picture.dict 65536 \
        build-fuzz/picture-seeds -malloc_limit_mb=1024 "$@"
else
    echo "== fuzz_tobmp as a 32-bit program skipped: no 32-bit C++ library for clang -m32 here"
fi
