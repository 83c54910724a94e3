#!/usr/bin/env python3
"""Runs the README's lines for making a file bwtally counts (the converter, and the
ImageMagick and Netpbm alternatives) on test pictures, and checks that each line either
refuses a picture loudly (a status other than 0) or writes the BMPs it names with the
right count and black at palette index 0: never status 0 with a wrong count.

usage: readme_recipes.py README BWTALLY TOBMP

The pictures: the converter's own test pictures (tobmp/test_tobmp.py: colour where
Rec.601 and Rec.709 disagree, CMYK, pages, GIF frames, 16-bit, float, transparency,
1-bit), which a line may refuse, save the converter; and PNG fixtures below (transparent
and grey parts, a blank page all white, one all black, an off-white one, a 16-bit grey
gradient, a palette with a transparent entry, a grey image with a transparent colour,
and a mid grey either side of one half), which every line must convert. Each line runs
in a fresh folder, with the picture named scan.EXT for the line's scan.png. Exits 77 (skipped) when a line's tool is missing, after
running the others.
"""
import atexit, importlib, os, re, shutil, struct, subprocess, sys, tempfile, zlib

# The palette, bytes 54 to 61: blue, green, red and a reserved byte for each entry. The
# reserved byte is left out of the comparison: readers ignore it, and Pillow writes 0xFF.
BLACK_THEN_WHITE = bytes([0, 0, 0, 0xFF, 0xFF, 0xFF])


def palette_colours(bmp):
    return bmp[54:57] + bmp[58:61]


def chunk(kind, data):
    """A PNG chunk: length, kind, data and their CRC."""
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(width, height, colour_type, depth, rows, extra=b""):
    """A PNG of `rows` (each row's bytes, unfiltered), with chunks such as PLTE and tRNS."""
    header = struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, 0)
    raw = b"".join(b"\x00" + row for row in rows)  # filter type 0 on every row
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + extra +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def transparent_and_grey():
    """100 x 100 RGBA, in columns: 30 transparent (white once flattened), 30 of a flat grey
    at 37.6 % (black at a 50 % threshold; dithering would scatter white into it), 20 black,
    20 white."""
    def pixel(x):
        if x < 30:
            return b"\x00\x00\x00\x00"
        if x < 60:
            return b"\x60\x60\x60\xff"
        if x < 80:
            return b"\x00\x00\x00\xff"
        return b"\xff\xff\xff\xff"
    row = b"".join(pixel(x) for x in range(100))
    return png(100, 100, 6, 8, [row] * 100)


def grey_gradient_16_bits():
    """1024 x 1, 16-bit grey from 0 to 65535: the right half at or above one half."""
    row = b"".join(struct.pack(">H", round(x * 65535 / 1023)) for x in range(1024))
    return png(1024, 1, 0, 16, [row])


def palette_with_transparency():
    """20 x 10, a palette of black, black and white whose first entry is transparent (tRNS):
    10 columns of it (white once flattened), 5 of the opaque black, 5 white."""
    palette = chunk(b"PLTE", bytes([0, 0, 0, 0, 0, 0, 255, 255, 255])) + chunk(b"tRNS", b"\x00")
    row = bytes([0] * 10 + [1] * 5 + [2] * 5)
    return png(20, 10, 3, 8, [row] * 10, palette)


def grey_with_transparent_colour():
    """20 x 20 grey, every pixel 0, and 0 is the transparent colour (tRNS): all white."""
    return png(20, 20, 0, 8, [bytes(20)] * 20, chunk(b"tRNS", b"\x00\x00"))


# name, PNG bytes, width, height, black, white
FIXTURES = [
    ("transparent and grey", transparent_and_grey(), 100, 100, 5000, 5000),
    ("all white", png(10, 10, 2, 8, [b"\xff" * 30] * 10), 10, 10, 0, 100),
    ("all black", png(10, 10, 2, 8, [b"\x00" * 30] * 10), 10, 10, 100, 0),
    ("off-white, grey 250", png(10, 10, 0, 8, [b"\xfa" * 10] * 10), 10, 10, 0, 100),
    # Mid grey either side of one half: 127 black, 128 white, no dithering between them.
    ("mid grey, 127 and 128", png(20, 10, 0, 8, [b"\x7f" * 10 + b"\x80" * 10] * 10), 20, 10, 100,
     100),
    ("16-bit grey gradient", grey_gradient_16_bits(), 1024, 1, 512, 512),
    ("palette with a transparent entry", palette_with_transparency(), 20, 10, 50, 150),
    ("grey with a transparent colour", grey_with_transparent_colour(), 20, 20, 0, 400),
]


def converter_cases(tobmp_dir):
    """The converter's test pictures: (name, maker) where maker(folder) writes the picture
    and returns (its file name, [(output, size, black, tolerance), ...]), or None."""
    sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
    sys.path.insert(0, tobmp_dir)
    module = importlib.import_module("test_tobmp")
    return [(case.__name__, case) for case in module.CASES]


def png_fixture_case(fixture):
    """One of the PNG fixtures as a converter case: scan.png, scan.bmp."""
    name, data, width, height, black, white = fixture

    def make(folder):
        with open(os.path.join(folder, "fixture.png"), "wb") as f:
            f.write(data)
        return "fixture.png", [("fixture.bmp", (width, height), black, 0)]
    return name, make


def lines(readme):
    """The lines of the sh blocks under "## Making a file it counts" that convert scan.png
    alone (not the examples with other names or -o)."""
    text = open(readme, encoding="utf-8").read()
    section = text.split("## Making a file it counts", 1)[1].split("\n## ", 1)[0]
    found = []
    for block in re.findall(r"```sh\n(.*?)```", section, re.S):
        for line in block.splitlines():
            if line.strip() and not line.startswith("#") and "scan.png" in line:
                if " -o " not in line and "photo" not in line:
                    found.append(line)
    return found


def expected_outputs(line, outputs):
    """What the line must write for a picture whose converter outputs are `outputs`, named
    after scan: None when the line must refuse it (several pages for a line that writes
    one file)."""
    stem_outputs = []
    numbered = "scan-%d.bmp" in line
    if not numbered and len(outputs) > 1 and not line.startswith("bwtally-tobmp"):
        return None
    for index, (name, size, black, tolerance) in enumerate(outputs, 1):
        if numbered:
            out = f"scan-{index}.bmp"
        elif len(outputs) == 1:
            out = "scan.bmp"
        else:
            out = f"scan-{index}.bmp"
        stem_outputs.append((out, size, black, tolerance))
    return stem_outputs


def count(bwtally, folder, name):
    result = subprocess.run([bwtally, name], cwd=folder, capture_output=True)
    words = result.stdout.decode("latin-1").split()
    if result.returncode != 0 or "noir," not in words:
        return None
    return int(words[words.index("noir,") - 1]), int(words[words.index("blanc,") - 1])


def run_line(line, env, bwtally, maker):
    """The line on one picture: ("ok", text), ("refused", text) or ("wrong", text)."""
    with tempfile.TemporaryDirectory() as folder:
        made = maker(folder)
        if made is None:
            return "ok", "no such picture can be made here"
        picture, outputs = made
        extension = os.path.splitext(picture)[1]
        os.rename(os.path.join(folder, picture), os.path.join(folder, "scan" + extension))
        command = line.replace("scan.png", "scan" + extension)
        result = subprocess.run(command, shell=True, cwd=folder, env=env, capture_output=True)
        if result.returncode != 0:
            return "refused", f"status {result.returncode}: {result.stderr.decode(errors='replace').strip()[:200]}"
        expected = expected_outputs(line, outputs)
        if expected is None:
            return "wrong", f"status 0 on a picture of {len(outputs)} pages"
        wrong = []
        for out, (width, height), black, tolerance in expected:
            path = os.path.join(folder, out)
            if not os.path.exists(path):
                wrong.append(f"no {out} (the folder holds {sorted(os.listdir(folder))})")
                continue
            with open(path, "rb") as f:
                bmp = f.read(62)
            counted = count(bwtally, folder, out)
            if counted is None:
                wrong.append(f"bwtally refused {out}")
                continue
            noir, blanc = counted
            if noir + blanc != width * height or abs(noir - black) > tolerance * width * height:
                wrong.append(f"{out}: {noir} noir, {blanc} blanc, not {black} noir of {width}x{height}")
            if palette_colours(bmp) != BLACK_THEN_WHITE:
                wrong.append(f"{out}: palette {palette_colours(bmp).hex(' ')}")
        return ("wrong", "; ".join(wrong)) if wrong else ("ok", f"{len(expected)} file(s) right")


def environment_for(line, tobmp):
    """The environment the line runs in, or None when its tool is missing. The converter
    runs through a bwtally-tobmp put first on PATH (a Python one on Debian's python3,
    which has Pillow)."""
    env = dict(os.environ)
    if line.startswith("bwtally-tobmp"):
        folder = tempfile.mkdtemp(prefix="bwtally-recipes-bin-")
        atexit.register(shutil.rmtree, folder, True)
        with open(tobmp, "rb") as f:
            python = f.read(2) == b"#!" and b"python" in f.readline()
        start = f"{sys.executable} {tobmp}" if python else tobmp
        with open(os.path.join(folder, "bwtally-tobmp"), "w") as f:
            f.write(f'#!/bin/sh\nexec {start} "$@"\n')
        os.chmod(os.path.join(folder, "bwtally-tobmp"), 0o755)
        env["PATH"] = folder + os.pathsep + env.get("PATH", "")
        return env
    needed = {"case": ["convert"],
              "if": ["anytopnm", "pamfile", "pngtopnm", "ppmtopgm", "pamthreshold", "pamtopnm",
                     "ppmtobmp"]}
    tool = line.split()[0]
    return env if all(shutil.which(t) for t in needed.get(tool, [tool])) else None


def pdf_recipe(readme):
    """The sh block that converts doc.pdf and counts its pages, as a script."""
    text = open(readme, encoding="utf-8").read()
    section = text.split("## Making a file it counts", 1)[1].split("\n## ", 1)[0]
    for block in re.findall(r"```sh\n(.*?)```", section, re.S):
        if "doc.pdf" in block:
            return block
    raise SystemExit("the README has no recipe for doc.pdf")


def pdf_of_pages(path, count):
    """A PDF of `count` 1-bit pages, 200 x 100 pixels at 100 dpi, each with a black
    rectangle of its own width, so that a page left out or counted twice shows."""
    from PIL import Image, ImageDraw

    pages = []
    for n in range(count):
        page = Image.new("1", (200, 100), 1)
        ImageDraw.Draw(page).rectangle((10, 10, 10 + 20 * (n + 1) - 1, 59), fill=0)
        pages.append(page)
    pages[0].save(path, save_all=True, append_images=pages[1:], resolution=100)


def run_pdf_recipe(script, env, bwtally, pages):
    """The recipe on a PDF of `pages` pages: None when it printed the names written and
    then bwtally's count of each page, tagged by its file, in page order; else what went
    wrong."""
    with tempfile.TemporaryDirectory() as folder:
        pdf_of_pages(os.path.join(folder, "doc.pdf"), pages)
        result = subprocess.run(["sh", "-e", "-c", script], cwd=folder, env=env,
                                capture_output=True)
        if result.returncode != 0:
            return f"status {result.returncode}: {result.stderr.decode(errors='replace')[:300]}"
        names = ["doc.bmp"] if pages == 1 else [f"doc-{n}.bmp" for n in range(1, pages + 1)]
        expected = b"".join(name.encode() + b"\n" for name in names)  # the converter's
        for n, name in enumerate(names):
            counted = subprocess.run([bwtally, "./" + name], cwd=folder, capture_output=True)
            if counted.returncode != 0:
                return f"bwtally refused {name}: {counted.stdout!r}"
            # At 300 dpi each page is 600 x 300, its rectangle 3 times its size each way.
            if count(bwtally, folder, name) != (9 * 20 * (n + 1) * 50,
                                                600 * 300 - 9 * 20 * (n + 1) * 50):
                return f"{name}: {counted.stdout!r}"
            expected += b"".join(b"./" + name.encode() + b"\t" + line + b"\n"
                                 for line in counted.stdout.split(b"\n")[:-1])
        if result.stdout != expected:
            return f"printed {result.stdout!r}, not {expected!r}"
    return None


def check_pdf_recipe(readme, bwtally, tobmp):
    """The PDF recipe on a one-page and a three-page PDF: 0, 1 (failed) or the tool
    missing."""
    env = environment_for("bwtally-tobmp", tobmp)
    for tool in ("gs", "parallel"):
        if shutil.which(tool) is None:
            return tool
    os.symlink(bwtally, os.path.join(env["PATH"].split(os.pathsep)[0], "bwtally"))
    failed = 0
    for pages in (1, 3):
        wrong = run_pdf_recipe(pdf_recipe(readme), env, bwtally, pages)
        if wrong is None:
            print(f"ok: the PDF recipe on {pages} page(s)")
        else:
            failed = 1
            print(f"FAILED: the PDF recipe on {pages} page(s): {wrong}")
    return failed


def main(readme, bwtally, tobmp):
    missing, failed = [], 0
    pdf = check_pdf_recipe(readme, bwtally, tobmp)
    if isinstance(pdf, str):
        missing.append(pdf)
    else:
        failed += pdf
    pictures = converter_cases(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                            "tobmp"))
    fixtures = [png_fixture_case(fixture) for fixture in FIXTURES]
    for line in lines(readme):
        tool = {"if": "netpbm", "case": "imagemagick"}.get(line.split()[0], line.split()[0])
        env = environment_for(line, tobmp)
        if env is None:
            missing.append(tool)
            continue
        for name, maker in pictures + fixtures:
            verdict, text = run_line(line, env, bwtally, maker)
            must_convert = tool == "bwtally-tobmp" or (name, maker) in fixtures
            if verdict == "wrong" or (verdict == "refused" and must_convert):
                failed += 1
                print(f"FAILED: {tool} on {name}: {verdict}: {text}\n  {line}")
            else:
                print(f"{verdict}: {tool} on {name}: {text}")
    if failed:
        return 1
    if missing:
        print("skipped, not installed: " + ", ".join(missing))
        return 77
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(main(*(os.path.abspath(a) for a in sys.argv[1:])))
