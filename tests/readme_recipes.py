#!/usr/bin/env python3
"""Runs the README's recipes for making a file bwtally counts on fixture PNGs, and checks
that each gives the known count with black at palette index 0, whatever the picture holds.

usage: readme_recipes.py README BWTALLY [WINDOWS_README]

With WINDOWS_README (packaging/README-windows.txt), its Pillow script, tobmp.py, runs on
the fixtures too.

The fixtures (FIXTURES below): transparent and grey parts, a blank page all white, one all
black, an off-white one, a 16-bit grey gradient, a palette with a transparent entry, and a
grey image with a transparent colour. Each command of the README's block runs in a fresh
folder with a fixture as scan.png and must leave a scan.bmp that bwtally counts exactly
so, whose palette is black then white. Exits 77 (skipped) when a recipe's tool is
missing, after running the others.
"""
import os, re, shutil, struct, subprocess, sys, tempfile, zlib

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
    ("16-bit grey gradient", grey_gradient_16_bits(), 1024, 1, 512, 512),
    ("palette with a transparent entry", palette_with_transparency(), 20, 10, 50, 150),
    ("grey with a transparent colour", grey_with_transparent_colour(), 20, 20, 0, 400),
]


def expected_report(width, height, black, white):
    return (f"\nscan.bmp\nImage {width}x{height}, soit {width * height} pixels, {black} noir, "
            f"{white} blanc, total {width * height}\n").encode()


def recipes(readme):
    """The commands of the first sh block under "## Making a file it counts"."""
    text = open(readme, encoding="utf-8").read()
    section = text.split("## Making a file it counts", 1)[1]
    block = re.search(r"```sh\n(.*?)```", section, re.S).group(1)
    return [line for line in block.splitlines() if line.strip() and not line.startswith("#")]


def windows_pillow_script(readme_txt):
    """The Pillow script of the Windows zip's README.txt: the lines indented by four blanks
    after the paragraph that starts "With Pillow"."""
    text = open(readme_txt, encoding="ascii").read()
    after = text.split("\nWith Pillow", 1)[1].split("\n\n", 1)[1]
    lines = []
    for line in after.splitlines():
        if not line.startswith("    "):
            break
        lines.append(line[4:])
    return "\n".join(lines) + "\n"


def environment_for(command):
    """The environment the command runs in, or None when its tool is missing. Pillow comes
    from Debian's python3-pil, which only Debian's own python3 imports: when the python3
    first on PATH is another one, Debian's is put first."""
    tool = command.split()[0]
    env = dict(os.environ)
    if tool == "python3":
        for python in (shutil.which("python3"), "/usr/bin/python3"):
            if python and subprocess.run([python, "-c", "import PIL"],
                                         capture_output=True).returncode == 0:
                env["PATH"] = os.path.dirname(python) + os.pathsep + env.get("PATH", "")
                return env
        return None
    needed = {"convert": ["convert"],
              "pngtopnm": ["pngtopnm", "ppmtopgm", "pamthreshold", "pamtopnm", "ppmtobmp"]}
    return env if all(shutil.which(t) for t in needed.get(tool, [tool])) else None


def run_recipe(command, env, bwtally, fixture, files):
    """The recipe on one fixture, with `files` (name: text) beside it: None when it gives
    the known count and palette, else what went wrong."""
    name, data, width, height, black, white = fixture
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "scan.png"), "wb") as f:
            f.write(data)
        for file_name, text in files.items():
            with open(os.path.join(folder, file_name), "w") as f:
                f.write(text)
        made = subprocess.run(command, shell=True, cwd=folder, env=env, capture_output=True)
        counted = subprocess.run([bwtally, "scan.bmp"], cwd=folder, capture_output=True)
        bmp_path = os.path.join(folder, "scan.bmp")
        palette = palette_colours(open(bmp_path, "rb").read()) if os.path.exists(bmp_path) else b""
    wrong = []
    if made.returncode != 0:
        wrong.append(f"status {made.returncode}, {made.stderr!r}")
    if counted.stdout != expected_report(width, height, black, white) or counted.returncode != 0:
        wrong.append(f"bwtally printed {counted.stdout!r}, status {counted.returncode}")
    if palette != BLACK_THEN_WHITE:
        wrong.append(f"palette {palette.hex(' ')}, not {BLACK_THEN_WHITE.hex(' ')}")
    return "; ".join(wrong) or None


def main(readme, bwtally, readme_txt=None):
    missing, failed = [], 0
    runs = [(command, {}) for command in recipes(readme)]
    if readme_txt:
        runs.append(("python3 tobmp.py", {"tobmp.py": windows_pillow_script(readme_txt)}))
    for command, files in runs:
        tool = command.split()[0] + (" (README.txt's tobmp.py)" if files else "")
        env = environment_for(command)
        if env is None:
            missing.append(tool)
            continue
        for fixture in FIXTURES:
            wrong = run_recipe(command, env, bwtally, fixture, files)
            if wrong:
                failed += 1
                print(f"FAILED: {tool} on {fixture[0]}: {wrong}\n  {command}")
            else:
                print(f"ok: {tool} on {fixture[0]}: {fixture[4]} noir, {fixture[5]} blanc")
    if failed:
        return 1
    if missing:
        print("skipped, not installed: " + ", ".join(missing))
        return 77
    return 0


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
