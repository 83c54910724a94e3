#!/usr/bin/env bash
# The benchmarks: the tally against the bit-by-bit loop (Google Benchmark), then the
# whole program on a 256 MiB 1-bit image (32768 x 65536) against reading the same file
# whole into one buffer with dd, and the program's peak memory against the file size.
# Targets: wall time at most 1.2 x the dd read, peak memory at most the file + 8 MiB.
# Needs libbenchmark-dev, hyperfine and GNU time (/usr/bin/time). Usage: bench/run.sh [DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
work=${1:-${TMPDIR:-/tmp}/bwtally-bench}
mkdir -p "$work"

cmake --preset bench >/dev/null
cmake --build --preset bench -j"$(nproc)" >/dev/null

echo "== tally alone: word-wide count against the bit-by-bit loop"
./build-bench/bench/tally_bench --benchmark_min_time=0.2

image=$work/page-32768x65536.bmp
[ -f "$image" ] || ./build-bench/bench/make_bitmap "$image" 32768 65536
size=$(stat -c %s "$image")
program=$PWD/build-bench/bwtally

echo
echo "== whole program against dd reading the file whole ($size bytes, page cache warm)"
hyperfine -N --warmup 5 --runs 30 --export-json "$work/hyperfine.json" \
    "$program $image" "dd if=$image of=/dev/null bs=$size count=1"

peak_kb=$(/usr/bin/time -f %M "$program" "$image" 2>&1 >/dev/null | tail -n 1)

python3 - "$work/hyperfine.json" "$size" "$peak_kb" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["results"]
tool, dd = runs[0]["mean"], runs[1]["mean"]
size, peak = int(sys.argv[2]), int(sys.argv[3]) * 1024
limit = size + 8 * 2**20
ratio = tool / dd
print(f"\nwall time: bwtally {tool*1000:.1f} ms, dd {dd*1000:.1f} ms, ratio {ratio:.2f} (target <= 1.20)")
print(f"peak memory: {peak/2**20:.1f} MiB for a {size/2**20:.1f} MiB file, "
      f"limit {limit/2**20:.1f} MiB")
ok = ratio <= 1.2 and peak <= limit
print("targets met" if ok else "TARGETS MISSED")
sys.exit(0 if ok else 1)
PY

# For the record only: other readers counting a 100-Mpixel image, where installed.
small=$work/page-10000x10000.bmp
[ -f "$small" ] || ./build-bench/bench/make_bitmap "$small" 10000 10000
if python3 -c 'import PIL' 2>/dev/null; then
    echo; echo "== Pillow, 100 Mpixel"
    hyperfine -N --warmup 1 --runs 5 "$program $small" \
        "python3 -c \"from PIL import Image; im = Image.open('$small'); print(im.histogram()[:1])\""
fi
if command -v identify >/dev/null && identify -version 2>/dev/null | grep -q ImageMagick; then
    echo; echo "== ImageMagick, 100 Mpixel"
    hyperfine -N --warmup 1 --runs 5 "$program $small" "identify -format %k $small"
fi
