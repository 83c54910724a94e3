#!/usr/bin/env bash
# The benchmarks: the tally against the bit-by-bit loop (Google Benchmark), then the
# whole program on a 256 MiB 1-bit image (32768 x 65536) against reading the same file
# whole into one buffer with dd, and the program's peak memory against the file size.
# Targets: wall time at most 1.2 x the dd read, judged on the medians of 30 alternating
# runs each, and peak memory at most the file + 8 MiB. The comparisons with other readers
# are printed whether or not the targets are met; the exit status tells the targets.
# Needs libbenchmark-dev, hyperfine and GNU time (/usr/bin/time). Usage: bench/run.sh [DIR]
# The images (256 MiB and 12 MiB, about 270 MB) and the timings stay in DIR, by default
# ${TMPDIR:-/tmp}/bwtally-bench, so that a second run needn't write them again; remove the
# folder when done. Debian's Google Benchmark prints "Library was built as DEBUG": that is
# about the benchmark library itself, not about this project's build, which is Release.
set -euo pipefail
cd "$(dirname "$0")/.."
work=${1:-${TMPDIR:-/tmp}/bwtally-bench}
mkdir -p "$work"
echo "files in $work"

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
peak_kb=$(/usr/bin/time -f %M "$program" "$image" 2>&1 >/dev/null | tail -n 1)

# The two commands alternate run by run, so that a slow spell of a shared machine falls on
# both; each is judged on its median.
targets=0
python3 - "$program" "$image" "$size" "$peak_kb" <<'PY' || targets=$?
import os, statistics, subprocess, sys, time
program, image, size, peak = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]) * 1024
commands = {"bwtally": [program, image],
            "dd": ["dd", f"if={image}", "of=/dev/null", f"bs={size}", "count=1"]}
times = {name: [] for name in commands}
for round in range(35):
    for name, argv in commands.items():
        start = time.perf_counter()
        subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        if round >= 5:  # the first five rounds warm up
            times[name].append((time.perf_counter() - start) * 1000)
for name, t in times.items():
    print(f"{name:8} median {statistics.median(t):6.1f} ms, from {min(t):6.1f} to {max(t):6.1f} "
          f"over {len(t)} runs")
ratio = statistics.median(times["bwtally"]) / statistics.median(times["dd"])
limit = size + 8 * 2**20
print(f"ratio of the medians {ratio:.2f} (target <= 1.20)")
print(f"peak memory: {peak/2**20:.1f} MiB for a {size/2**20:.1f} MiB file, "
      f"limit {limit/2**20:.1f} MiB")
ok = ratio <= 1.2 and peak <= limit
print("targets met" if ok else "TARGETS MISSED")
sys.exit(0 if ok else 1)
PY

# For the record only: other readers counting a 100-Mpixel image, where installed.
small=$work/page-10000x10000.bmp
[ -f "$small" ] || ./build-bench/bench/make_bitmap "$small" 10000 10000
for python in python3 /usr/bin/python3; do
    if "$python" -c 'import PIL' 2>/dev/null; then
        echo; echo "== Pillow, 100 Mpixel"
        hyperfine -N --warmup 1 --runs 5 "$program $small" \
            "$python -c \"from PIL import Image; im = Image.open('$small'); print(im.histogram()[:1])\""
        break
    fi
done
if command -v identify >/dev/null && identify -version 2>/dev/null | grep -q ImageMagick; then
    echo; echo "== ImageMagick, 100 Mpixel"
    hyperfine -N --warmup 1 --runs 5 "$program $small" "identify -format %k $small"
fi
exit "$targets"
