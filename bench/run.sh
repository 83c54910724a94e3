#!/usr/bin/env bash
# The benchmarks.
#  1. The tally alone (Google Benchmark): each kernel on 256 MiB images of widths 1 to
#     32768, as a fraction of a memory-read limit measured in the same run. Target for the
#     kernel the program picks: at least 0.8 at every width.
#  2. The whole program against the floor of its design, build-bench/bench/read_floor,
#     which allocates the same kind of buffer, reads the file in one request and counts
#     nothing: on a wide (32768 x 65536) and a narrow (100 x 16777216) 256 MiB image, the
#     page cache warm, the two alternating run by run, 30 runs each, judged on the medians.
#     Target: at most 1.3 x the floor for both. Also the program's peak memory: at most the
#     file + 8 MiB.
# The comparisons with other readers are printed whether or not the targets are met; the
# exit status tells the targets. Needs libbenchmark-dev and GNU time (/usr/bin/time);
# hyperfine for the comparisons. Usage: bench/run.sh [DIR]; with BWTALLY_COMPARE=PROGRAM (an
# older build, say) that program alternates with the two as well. The images (about 530 MB) stay
# in DIR, by default ${TMPDIR:-/tmp}/bwtally-bench, so that a second run needn't write them
# again; remove the folder when done. Debian's Google Benchmark prints "Library was built as
# DEBUG": that is about the benchmark library itself; this project's build is Release.
set -euo pipefail
cd "$(dirname "$0")/.."
work=${1:-${TMPDIR:-/tmp}/bwtally-bench}
mkdir -p "$work"
echo "files in $work"

cmake --preset bench >/dev/null
cmake --build --preset bench -j"$(nproc)" >/dev/null
program=$PWD/build-bench/bwtally
floor=$PWD/build-bench/bench/read_floor

echo "== tally alone, against the memory-read limit (of_read_limit; target >= 0.8)"
targets=0
./build-bench/bench/tally_bench --benchmark_format=console \
    --benchmark_out="$work/tally.json" --benchmark_out_format=json
python3 - "$work/tally.json" <<'PY' || targets=1
import json, sys
runs = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if "of_read_limit" in b]
chosen = [b for b in runs if "/popcnt/" in b["name"]]
low = min(b["of_read_limit"] for b in chosen)
print(f"lowest fraction of the read limit, POPCNT kernel: {low:.2f} (target >= 0.80)")
sys.exit(0 if low >= 0.8 else 1)
PY

python3 - "$program" "$floor" "$work" "${BWTALLY_COMPARE:-}" <<'PY' || targets=1
import os, statistics, subprocess, sys, time
program, floor, work, compared = sys.argv[1:5]
images = {"wide": (32768, 65536), "narrow": (100, 16777216)}
ok = True
for label, (width, height) in images.items():
    image = os.path.join(work, f"page-{width}x{height}.bmp")
    if not os.path.exists(image):
        subprocess.run([os.path.join(os.path.dirname(floor), "make_bitmap"), image,
                        str(width), str(height)], check=True)
    size = os.path.getsize(image)
    print(f"\n== whole program against the read floor: {label}, {width} x {height}, "
          f"{size} bytes, page cache warm")
    commands = {"bwtally": [program, image], "floor": [floor, image]}
    if compared:
        commands["compared"] = [compared, image]
    times = {name: [] for name in commands}
    for round in range(35):  # alternating; the first five rounds warm up
        for name, argv in commands.items():
            start = time.perf_counter()
            subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
            if round >= 5:
                times[name].append((time.perf_counter() - start) * 1000)
    for name, t in times.items():
        print(f"{name:8} median {statistics.median(t):6.1f} ms, from {min(t):6.1f} to "
              f"{max(t):6.1f} over {len(t)} runs")
    ratio = statistics.median(times["bwtally"]) / statistics.median(times["floor"])
    print(f"ratio of the medians {ratio:.2f} (target <= 1.30)")
    if compared:
        print(f"compared program / floor: "
              f"{statistics.median(times['compared']) / statistics.median(times['floor']):.2f}")
    peak = subprocess.run(["/usr/bin/time", "-f", "%M", program, image], capture_output=True,
                          text=True, check=True).stderr.strip().splitlines()[-1]
    peak = int(peak) * 1024
    limit = size + 8 * 2**20
    print(f"peak memory: {peak/2**20:.1f} MiB for a {size/2**20:.1f} MiB file, "
          f"limit {limit/2**20:.1f} MiB")
    ok = ok and ratio <= 1.3 and peak <= limit
print("targets met" if ok else "TARGETS MISSED")
sys.exit(0 if ok else 1)
PY

# For the record only: other readers counting a 100-Mpixel image, where installed.
small=$work/page-10000x10000.bmp
[ -f "$small" ] || ./build-bench/bench/make_bitmap "$small" 10000 10000
if command -v hyperfine >/dev/null; then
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
fi
[ "$targets" -eq 0 ] && echo "all targets met" || echo "TARGETS MISSED"
exit "$targets"
