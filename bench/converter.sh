#!/usr/bin/env bash
# The C++ converter against the floor of its decoders: PAGES A4 pages at 300 dpi
# (2480 x 3508) of each kind (8-bit grey PNG, RGB PNG, RGB JPEG, LZW RGB TIFF), text-like
# marks on a light page as a scanner writes them. In each round, alternating: the floor
# (build-bench/bench/decode_floor: the same library decoding every page, nothing else
# done), then bwtally-tobmp -j 1 -f over the same pages (one run, every page). Judged on the
# medians over ROUNDS rounds after one of warm-up. Target: the converter at most 1.15 times
# the floor on each kind. Then the start-up: one page's run against the floor on that
# page, 30 runs each alternating (target: under 10 ms more), and -j: the grey pages with
# -j 1 and with every core.
# Usage: bench/converter.sh [DIR] (default ${TMPDIR:-/tmp}/bwtally-converter-bench);
# PAGES=12 ROUNDS=9. Needs Debian's python3-pil to make the pages.
set -euo pipefail
cd "$(dirname "$0")/.."
work=${1:-${TMPDIR:-/tmp}/bwtally-converter-bench}
pages=${PAGES:-12}
rounds=${ROUNDS:-9}
mkdir -p "$work"
cmake --preset bench >/dev/null
cmake --build --preset bench -j"$(nproc)" --target bwtally-tobmp decode_floor >/dev/null
program=$PWD/build-bench/converter/bwtally-tobmp
floor=$PWD/build-bench/bench/decode_floor

/usr/bin/python3 - "$work" "$pages" <<'PY'
import os, random, sys
from PIL import Image, ImageDraw
work, pages = sys.argv[1], int(sys.argv[2])
random.seed(1)
kinds = {"grey": ("L", ".png", {}), "rgb": ("RGB", ".png", {}),
         "jpeg": ("RGB", ".jpg", {"quality": 90}), "lzw": ("RGB", ".tif", {"compression": "tiff_lzw"})}
for kind, (mode, extension, options) in kinds.items():
    os.makedirs(os.path.join(work, kind), exist_ok=True)
    for n in range(1, pages + 1):
        path = os.path.join(work, kind, f"page{n:03}{extension}")
        if os.path.exists(path):
            continue
        page = Image.new(mode, (2480, 3508), 250 if mode == "L" else (250, 248, 240))
        draw = ImageDraw.Draw(page)
        for line in range(60):  # lines of "words": dark boxes of a few widths
            y, x = 200 + line * 52, 200
            while x < 2200:
                w = random.randint(20, 160)
                v = random.randint(0, 90)
                draw.rectangle((x, y, x + w, y + 30), fill=v if mode == "L" else (v, v // 2, 90))
                x += w + 25
        page.save(path, **options)
PY

/usr/bin/python3 - "$work" "$pages" "$rounds" "$program" "$floor" <<'PY'
import glob, os, statistics, subprocess, sys, time
work, pages, rounds, program, floor = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), *sys.argv[4:]

def timed(command, cwd):
    start = time.perf_counter()
    subprocess.run(command, cwd=cwd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start

failed = False
for kind in ("grey", "rgb", "jpeg", "lzw"):
    folder = os.path.join(work, kind)
    pictures = sorted(p for p in os.listdir(folder) if not p.endswith(".bmp"))[:pages]
    floors, runs = [], []
    for round in range(rounds + 1):
        f = timed([floor] + pictures, folder)
        c = timed([program, "-f", "-j", "1"] + pictures, folder)
        if round > 0:
            floors.append(f)
            runs.append(c)
    f, c = statistics.median(floors) * 1000 / len(pictures), statistics.median(runs) * 1000 / len(pictures)
    ratio = c / f
    failed |= ratio > 1.15
    print(f"{kind:5} floor {f:7.1f} ms a page, converter {c:7.1f} ms a page: {ratio:.3f} x "
          f"(target <= 1.15)")

folder = os.path.join(work, "grey")
one = sorted(p for p in os.listdir(folder) if p.endswith(".png"))[0]
floors, runs = [], []
for round in range(31):
    f = timed([floor, one], folder)
    c = timed([program, "-f", "-j", "1", one], folder)
    if round > 0:
        floors.append(f)
        runs.append(c)
extra = (statistics.median(runs) - statistics.median(floors)) * 1000
failed |= extra >= 10
print(f"start-up: one page {statistics.median(runs) * 1000:.1f} ms, its decoding alone "
      f"{statistics.median(floors) * 1000:.1f} ms: {extra:.1f} ms more (target < 10)")

pictures = sorted(p for p in os.listdir(folder) if p.endswith(".png"))[:pages]
cores = os.cpu_count() or 1
ones, alls = [], []
for round in range(4):
    a = timed([program, "-f", "-j", "1"] + pictures, folder)
    b = timed([program, "-f", "-j", str(cores)] + pictures, folder)
    if round > 0:
        ones.append(a)
        alls.append(b)
print(f"-j: {len(pictures)} grey pages in {statistics.median(ones):.2f} s with -j 1, "
      f"{statistics.median(alls):.2f} s with -j {cores}: "
      f"{statistics.median(ones) / statistics.median(alls):.2f} x")
sys.exit(1 if failed else 0)
PY
