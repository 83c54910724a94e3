#!/usr/bin/env bash
# What one run costs when the image is small, and how many files a second the tool counts
# when a script runs it once per file.
#
#  1. The program on the sample image (examples/disc.bmp, 318 bytes) and on one A4 page
#     scanned at 300 dpi (2480 x 3508, 1.1 MB), against `cat` of the same file: the
#     default build (hardened) and one without Debian's hardening (BWTALLY_HARDEN=OFF: no
#     fortified calls, stack protector or -z now). Judged on the median of the runs.
#  2. N such pages (default 200) counted with `find -print0 | xargs -0 -n 1 -P P`, one
#     process per file, for P = 1 and P = nproc: files per second, and the cost per process.
#
# Needs hyperfine. Usage: bench/startup.sh [DIR] [N]. It leaves its files (N pages, about
# N x 1.1 MB, and the timings) in DIR, by default ${TMPDIR:-/tmp}/bwtally-startup; remove
# it when done.
set -euo pipefail
cd "$(dirname "$0")/.."
work=${1:-${TMPDIR:-/tmp}/bwtally-startup}
pages=${2:-200}
mkdir -p "$work/pages"
echo "files in $work"

cmake --preset bench >/dev/null
cmake --build --preset bench -j"$(nproc)" >/dev/null
cmake -S . -B build-bench-unhardened -DCMAKE_BUILD_TYPE=Release -DBWTALLY_BUILD_TESTS=OFF \
    -DBWTALLY_HARDEN=OFF >/dev/null
cmake --build build-bench-unhardened -j"$(nproc)" >/dev/null
hardened=$PWD/build-bench/bwtally
unhardened=$PWD/build-bench-unhardened/bwtally

page=$work/page-a4-300dpi.bmp
[ -f "$page" ] || ./build-bench/bench/make_bitmap "$page" 2480 3508
sample=$PWD/examples/disc.bmp

median() { # hyperfine JSON, index: the median in milliseconds
    python3 -c 'import json,sys; print("%.2f" % (json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]["median"]*1000))' "$@"
}

for image in "$sample" "$page"; do
    echo
    echo "== one run on $(basename "$image") ($(stat -c %s "$image") bytes)"
    hyperfine -N --warmup 50 --runs 500 --export-json "$work/one.json" \
        "cat $image" "$hardened $image" "$unhardened $image" >/dev/null
    cat_ms=$(median "$work/one.json" 0)
    hardened_ms=$(median "$work/one.json" 1)
    unhardened_ms=$(median "$work/one.json" 2)
    echo "median: cat $cat_ms ms, bwtally $hardened_ms ms (hardened, the default), $unhardened_ms ms (not hardened)"
done

for i in $(seq 1 "$pages"); do
    [ -f "$work/pages/scan-$i.bmp" ] || cp "$page" "$work/pages/scan-$i.bmp"
done
echo
for jobs in 1 "$(nproc)"; do
    hyperfine --warmup 1 --runs 5 --export-json "$work/many.json" \
        "find $work/pages -name '*.bmp' -print0 | xargs -0 -n 1 -P $jobs $hardened >/dev/null" >/dev/null
    ms=$(median "$work/many.json" 0)
    python3 -c 'import sys; n,j,ms=int(sys.argv[1]),sys.argv[2],float(sys.argv[3]); print(f"{n} pages, xargs -P {j}: median {ms:.0f} ms, {n/ms*1000:.0f} files/s, {ms/n:.2f} ms per file")' "$pages" "$jobs" "$ms"
done
