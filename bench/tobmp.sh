#!/usr/bin/env bash
# The converter against the Netpbm and ImageMagick lines, on a folder of scans: PAGES A4
# pages at 300 dpi (2480 x 3508), 8-bit grey PNG with text-like marks, as a scanner writes
# them. In each round, alternating: bwtally-tobmp once over every page (Python and Pillow
# start once), the Netpbm pipeline once a page, the README's ImageMagick line once a page.
# Judged on the medians of the time per page over ROUNDS rounds (after one of warm-up).
# Target: the converter at most half the Netpbm pipeline's time per page. Also its peak
# memory on one page of each kind, per megapixel.
# Then every core (-j) and PDF pages (see below).
# Usage: bench/tobmp.sh [DIR] (default ${TMPDIR:-/tmp}/bwtally-tobmp-bench); PAGES=20 ROUNDS=5.
set -euo pipefail
cd "$(dirname "$0")/.."
work=${1:-${TMPDIR:-/tmp}/bwtally-tobmp-bench}
pages=${PAGES:-20}
rounds=${ROUNDS:-5}
python=/usr/bin/python3 # Debian's, which has Pillow
mkdir -p "$work"
"$python" - "$work" "$pages" <<'PY'
import os, random, sys
from PIL import Image, ImageDraw
work, pages = sys.argv[1], int(sys.argv[2])
random.seed(1)
for n in range(1, pages + 1):
    path = os.path.join(work, f"page{n:03}.png")
    if os.path.exists(path):
        continue
    page = Image.new("L", (2480, 3508), 250)
    draw = ImageDraw.Draw(page)
    for line in range(60):  # lines of "words": dark boxes of a few widths
        y = 200 + line * 52
        x = 200
        while x < 2200:
            w = random.randint(20, 160)
            draw.rectangle((x, y, x + w, y + 30), fill=random.randint(0, 90))
            x += w + 25
    page.save(path)
PY

"$python" - "$work" "$pages" "$rounds" "$PWD/tobmp/bwtally-tobmp" <<'PY'
import glob, os, statistics, subprocess, sys, time
work, pages, rounds, tobmp = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
pictures = sorted(glob.glob(os.path.join(work, "page*.png")))[:pages]
netpbm = ("pngtopnm -mix -background white {p} | ppmtopgm | pamthreshold -simple "
          "-threshold 0.5 | pamtopnm | ppmtobmp > {b}")
magick = ("convert {p} -auto-orient -colorspace sRGB -background white -alpha remove -alpha off "
          "-grayscale Rec601Luma -threshold 49.9995% \\( -size 1x1 xc:black xc:white +append "
          "-write mpr:bw +delete \\) +dither -remap mpr:bw -scene 1 BMP3:{s}-%d.bmp")

def timed(run):
    start = time.perf_counter()
    run()
    return (time.perf_counter() - start) * 1000 / len(pictures)

def converter():
    # One job, as the other lines run: the time of the rule and the decoding per page.
    subprocess.run([sys.executable, tobmp, "-f", "-j", "1"] + pictures, check=True,
                   stdout=subprocess.DEVNULL)

def per_page(template):
    def run():
        for p in pictures:
            stem = p[:-4]
            subprocess.run(template.format(p=p, b=stem + "-netpbm.bmp", s=stem + "-magick"),
                           shell=True, check=True, stderr=subprocess.DEVNULL)
    return run

kinds = {"bwtally-tobmp": converter, "netpbm": per_page(netpbm), "imagemagick": per_page(magick)}
times = {name: [] for name in kinds}
for round in range(rounds + 1):
    for name, run in kinds.items():
        t = timed(run)
        if round > 0:
            times[name].append(t)
print(f"{len(pictures)} A4 pages at 300 dpi, 8-bit grey PNG; ms per page over {rounds} rounds")
for name, t in times.items():
    print(f"{name:14} median {statistics.median(t):6.1f}, from {min(t):6.1f} to {max(t):6.1f}")
ratio = statistics.median(times["bwtally-tobmp"]) / statistics.median(times["netpbm"])
print(f"bwtally-tobmp / netpbm: {ratio:.2f} (target <= 0.50)")
sys.exit(0 if ratio <= 0.5 else 1)
PY
status=$?

# A 16-bit colour A4 page against the same page at 8 bits: the converter reads the former
# at full depth (each sample's high and low bytes decoded apart), at most 3 times the time.
"$python" - "$work" "$rounds" "$PWD/tobmp/bwtally-tobmp" <<'PY' || status=1
import os, statistics, struct, subprocess, sys, time, zlib
from PIL import Image
work, rounds, tobmp = sys.argv[1], int(sys.argv[2]), sys.argv[3]
width, height = 2480, 3508
eight, sixteen = os.path.join(work, "photo8.png"), os.path.join(work, "photo16.png")
if not os.path.exists(sixteen):
    # A photo-like page: colour gradients with fine noise in the low bytes.
    red = Image.linear_gradient("L").resize((width, height))
    green = red.transpose(Image.ROTATE_90 if not hasattr(Image, "Transpose")
                          else Image.Transpose.ROTATE_90).resize((width, height))
    blue = Image.radial_gradient("L").resize((width, height))
    page = Image.merge("RGB", (red, green, blue))
    page.save(eight)
    high = page.tobytes()
    low = Image.effect_noise((width * 3, height), 64).tobytes()
    samples = bytearray(2 * len(high))
    samples[0::2], samples[1::2] = high, low
    row = width * 6
    raw = b"".join(b"\x02" + bytes(samples[y * row:(y + 1) * row]) for y in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    with open(sixteen, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 16, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))
times = {eight: [], sixteen: []}
for round in range(rounds + 1):
    for path in times:
        start = time.perf_counter()
        subprocess.run([sys.executable, tobmp, "-f", path], check=True, stdout=subprocess.DEVNULL)
        if round > 0:
            times[path].append((time.perf_counter() - start) * 1000)
a, b = statistics.median(times[eight]), statistics.median(times[sixteen])
print(f"A4 colour page: 8-bit {a:.0f} ms, 16-bit {b:.0f} ms (median of {rounds}); "
      f"16-bit / 8-bit: {b / a:.2f} (target <= 3)")
sys.exit(0 if b / a <= 3 else 1)
PY

# Every core: 24 A4 grey pages (the scans above, made again as needed) converted by the
# default (a job a processor this process may use) and by -j 1, alternating, the same
# bytes from both; the default at most half the time of -j 1 on 4 or more cores.
# And PDF: 5 A4 pages of 1-bit scans at 300 dpi in one PDF, the converter on the PDF
# against pdftoppm -r 300 -gray then the converter on its pages: at most 0.8 of its time
# a page, and the counts of the source pages.
"$python" - "$work" "$rounds" "$PWD/tobmp/bwtally-tobmp" "$PWD/build/bwtally" <<'PY' || status=1
import filecmp, glob, os, random, shutil, statistics, subprocess, sys, time
from PIL import Image, ImageDraw
work, rounds, tobmp, bwtally = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
cores = len(os.sched_getaffinity(0))
jobs_dir = os.path.join(work, "jobs")
os.makedirs(jobs_dir, exist_ok=True)
sources = sorted(glob.glob(os.path.join(work, "page*.png")))
for n in range(24):
    target = os.path.join(jobs_dir, f"grey{n:02}.png")
    if not os.path.exists(target):
        shutil.copy(sources[n % len(sources)], target)
pictures = sorted(glob.glob(os.path.join(jobs_dir, "grey*.png")))

def converted(args, folder):
    for old in glob.glob(os.path.join(folder, "*.bmp")):
        os.unlink(old)
    start = time.perf_counter()
    subprocess.run([sys.executable, tobmp] + args, check=True, stdout=subprocess.DEVNULL)
    return (time.perf_counter() - start) * 1000

times = {"default": [], "-j 1": []}
for round in range(rounds + 1):
    for kind in times:
        t = converted(pictures if kind == "default" else ["-j", "1"] + pictures, jobs_dir)
        if round > 0:
            times[kind].append(t / len(pictures))
        if kind == "default":
            kept = {p: open(p[:-4] + ".bmp", "rb").read() for p in pictures}
        elif any(open(p[:-4] + ".bmp", "rb").read() != kept[p] for p in pictures):
            print("-j 1 wrote other bytes than the default")
            sys.exit(1)
a, b = statistics.median(times["default"]), statistics.median(times["-j 1"])
print(f"24 A4 grey pages, ms per page: default ({cores} jobs) {a:.1f}, -j 1 {b:.1f}; "
      f"default / -j 1: {a / b:.2f} (target <= 0.50 on 4 cores or more)")
ok = cores < 4 or a / b <= 0.5

if shutil.which("gs") and shutil.which("pdftoppm"):
    pdf_dir = os.path.join(work, "pdf")
    os.makedirs(pdf_dir, exist_ok=True)
    pdf = os.path.join(pdf_dir, "doc.pdf")
    random.seed(2)
    pages = []
    for n in range(5):
        page = Image.new("1", (2480, 3508), 1)
        draw = ImageDraw.Draw(page)
        for line in range(60):
            y, x = 200 + line * 52, 200
            while x < 2200:
                w = random.randint(20, 160)
                draw.rectangle((x, y, x + w, y + 30), fill=0)
                x += w + 25
        for _ in range(3000):  # specks, as a scanner leaves them
            x, y = random.randrange(2480), random.randrange(3508)
            draw.point((x, y), fill=0)
        pages.append(page)
    if not os.path.exists(pdf):
        pages[0].save(pdf, save_all=True, append_images=pages[1:], resolution=300)
    black = [page.histogram()[0] for page in pages]

    def poppler():
        for old in glob.glob(os.path.join(pdf_dir, "p-*")):
            os.unlink(old)
        start = time.perf_counter()
        subprocess.run(["pdftoppm", "-r", "300", "-gray", pdf, os.path.join(pdf_dir, "p")],
                       check=True)
        subprocess.run([sys.executable, tobmp, "-f", "-j", "1"]
                       + sorted(glob.glob(os.path.join(pdf_dir, "p-*.pgm"))),
                       check=True, stdout=subprocess.DEVNULL)
        return (time.perf_counter() - start) * 1000 / 5

    times = {"bwtally-tobmp doc.pdf": [], "pdftoppm, then bwtally-tobmp": []}
    for round in range(rounds + 1):
        t = converted(["-f", pdf], pdf_dir) / 5
        u = poppler()
        if round > 0:
            times["bwtally-tobmp doc.pdf"].append(t)
            times["pdftoppm, then bwtally-tobmp"].append(u)
    counts = []
    for n in range(1, 6):
        out = subprocess.run([bwtally, os.path.join(pdf_dir, f"doc-{n}.bmp")], check=True,
                             capture_output=True).stdout.decode("latin-1").split()
        counts.append(int(out[out.index("noir,") - 1]))
    a, b = (statistics.median(v) for v in times.values())
    print(f"5 A4 1-bit pages in a PDF, ms per page: bwtally-tobmp {a:.0f}, pdftoppm then "
          f"bwtally-tobmp {b:.0f}; ratio {a / b:.2f} (target <= 0.80); black counts "
          f"{'equal to the pages' if counts == black else f'{counts} against {black}'}")
    ok = ok and a / b <= 0.8 and counts == black
sys.exit(0 if ok else 1)
PY

# Peak memory of one page, per megapixel of the page.
"$python" - "$work" "$PWD/tobmp/bwtally-tobmp" <<'PY'
import os, subprocess, sys
from PIL import Image
work, tobmp = sys.argv[1:3]
for mode, name in (("L", "grey"), ("RGB", "colour"), ("I;16", "16-bit grey")):
    path = os.path.join(work, f"memory-{mode.replace(';', '')}.png")
    if not os.path.exists(path):
        Image.new(mode, (8000, 8000), 200 if mode != "I;16" else 50000).save(path, compress_level=1)
    peak = subprocess.run(["/usr/bin/time", "-f", "%M", sys.executable, tobmp, "-f", path],
                          capture_output=True, text=True, check=True).stderr.split()[-1]
    base = subprocess.run(["/usr/bin/time", "-f", "%M", sys.executable, "-c", "import PIL.Image"],
                          capture_output=True, text=True, check=True).stderr.split()[-1]
    extra = (int(peak) - int(base)) / 1024
    print(f"peak memory, {name} 8000 x 8000 (64 Mpx): {int(peak)/1024:.0f} MiB, "
          f"{extra / 64:.2f} MiB per megapixel above Python and Pillow's {int(base)/1024:.0f} MiB")
PY
exit "$status"
