#!/usr/bin/env bash
# bwtally-tobmp.exe under Wine against the Python converter, on the same machine: PAGES A4
# pages at 300 dpi (2480 x 3508) of each kind, an 8-bit grey PNG as a scanner writes it and
# an RGB JPEG as a phone or a colour scanner does. In each round, alternating: the .exe
# once over every page of a kind (Wine starts once), then the Python converter once over
# the same pages (Python and Pillow start once); first both with -j 1 (one page at a time),
# then both with their default, a job for each processor. Judged on the medians of the time per page over ROUNDS rounds, after one of
# warm-up; every output of the two must be byte for byte the same. Target: the .exe at
# most the Python converter's time per page.
# Usage: bench/tobmp-wine.sh EXE [DIR] (default ${TMPDIR:-/tmp}/bwtally-tobmp-wine-bench);
# PAGES=10 ROUNDS=5. EXE: build-windows/converter/bwtally-tobmp.exe, say; WINEPREFIX as set.
set -euo pipefail
cd "$(dirname "$0")/.."
exe=$(realpath "${1:?usage: bench/tobmp-wine.sh EXE [DIR]}")
work=${2:-${TMPDIR:-/tmp}/bwtally-tobmp-wine-bench}
export WINEDEBUG=-all
# One wineserver for the whole run, as CI keeps one: each start of the .exe then costs
# what starting a program costs under Wine, not a new server's start-up.
wineserver -p 2>/dev/null || true # (one already up for this prefix is kept)
/usr/bin/python3 - "$work" "${PAGES:-10}" "${ROUNDS:-5}" "$PWD/tobmp/bwtally-tobmp" "$exe" \
    "$PWD/cmake/wine-retry.sh" <<'PY'
import filecmp, os, random, statistics, subprocess, sys, time
from PIL import Image, ImageDraw
work, pages, rounds, tobmp, exe, retry = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), *sys.argv[4:]
random.seed(1)
kinds = {"grey PNG": "png", "RGB JPEG": "jpg"}
for extension in kinds.values():
    for side in ("exe", "python"):
        os.makedirs(os.path.join(work, extension, side), exist_ok=True)
    for n in range(1, pages + 1):
        name = f"page{n:03}.{extension}"
        if os.path.exists(os.path.join(work, extension, "exe", name)):
            continue
        page = Image.new("RGB", (2480, 3508), (250, 248, 240))
        draw = ImageDraw.Draw(page)
        for line in range(60):  # lines of "words": dark boxes of a few widths and tints
            y, x = 200 + line * 52, 200
            while x < 2200:
                w = random.randint(20, 160)
                v = random.randint(0, 90)
                draw.rectangle((x, y, x + w, y + 30), fill=(v, v + random.randint(0, 60), v))
                x += w + 25
        if extension == "png":
            page = page.convert("L")
        for side in ("exe", "python"):
            page.save(os.path.join(work, extension, side, name), quality=90, dpi=(300, 300))

def timed(command, cwd, count):
    start = time.perf_counter()
    subprocess.run(command, cwd=cwd, check=True, stdout=subprocess.DEVNULL)
    return (time.perf_counter() - start) * 1000 / count

print(f"{pages} A4 pages at 300 dpi of each kind; ms per page over {rounds} rounds")
worst = 0
for kind, extension in kinds.items():
    names = [f"page{n:03}.{extension}" for n in range(1, pages + 1)]
    exe_folder = os.path.join(work, extension, "exe")
    python_folder = os.path.join(work, extension, "python")
    for jobs in (["-j", "1"], []):  # one page at a time, then as many as there are processors
        times = {"exe": [], "python": []}
        for round in range(rounds + 1):
            e = timed([retry, "wine", exe, "-f"] + jobs + names, exe_folder, pages)
            p = timed([sys.executable, tobmp, "-f"] + jobs + names, python_folder, pages)
            if round > 0:
                times["exe"].append(e)
                times["python"].append(p)
        for name in names:
            bmp = name.rsplit(".", 1)[0] + ".bmp"
            if not filecmp.cmp(os.path.join(exe_folder, bmp), os.path.join(python_folder, bmp),
                               shallow=False):
                sys.exit(f"{bmp}: the two converters wrote different bytes")
        label = f"{kind} {' '.join(jobs) or 'default -j'}"
        for side, t in times.items():
            print(f"{label:20} {side:7} median {statistics.median(t):6.1f}, "
                  f"from {min(t):6.1f} to {max(t):6.1f}")
        ratio = statistics.median(times["exe"]) / statistics.median(times["python"])
        worst = max(worst, ratio)
        print(f"{label:20} exe / python: {ratio:.2f} (target <= 1.00); the same bytes")
sys.exit(0 if worst <= 1.0 else 1)
PY
