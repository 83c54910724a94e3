#!/usr/bin/env python3
"""Runs the README's recipes for making a file bwtally counts on a fixture PNG, and checks
that each gives the known count, so that the three agree with each other.

usage: readme_recipes.py README BWTALLY

The fixture, 100 x 100 pixels, in columns: 30 transparent (white once flattened), 30 of a
flat grey at 37.6 % (black at a 50 % threshold; dithering would scatter white into it),
20 black, 20 white: 5000 black and 5000 white. Each command of the README's block runs in
a fresh folder with the fixture as scan.png and must leave a scan.bmp that bwtally counts
exactly so. Exits 77 (skipped) when a recipe's tool is missing, after running the others.
"""
import os, re, shutil, struct, subprocess, sys, tempfile, zlib

EXPECTED = b"\nscan.bmp\nImage 100x100, soit 10000 pixels, 5000 noir, 5000 blanc, total 10000\n"


def fixture_png():
    def pixel(x):
        if x < 30:
            return b"\x00\x00\x00\x00"  # transparent
        if x < 60:
            return b"\x60\x60\x60\xff"  # grey 96/255
        if x < 80:
            return b"\x00\x00\x00\xff"
        return b"\xff\xff\xff\xff"
    row = b"\x00" + b"".join(pixel(x) for x in range(100))  # filter type 0, RGBA
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", 100, 100, 8, 6, 0, 0, 0)  # 8 bits, RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(row * 100)) + chunk(b"IEND", b""))


def recipes(readme):
    """The commands of the first sh block under "## Making a file it counts"."""
    text = open(readme, encoding="utf-8").read()
    section = text.split("## Making a file it counts", 1)[1]
    block = re.search(r"```sh\n(.*?)```", section, re.S).group(1)
    return [line for line in block.splitlines() if line.strip() and not line.startswith("#")]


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


def main(readme, bwtally):
    png = fixture_png()
    missing, failed = [], 0
    for command in recipes(readme):
        env = environment_for(command)
        if env is None:
            missing.append(command.split()[0])
            continue
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "scan.png"), "wb") as f:
                f.write(png)
            made = subprocess.run(command, shell=True, cwd=folder, env=env, capture_output=True)
            counted = subprocess.run([bwtally, "scan.bmp"], cwd=folder, capture_output=True)
            if made.returncode != 0 or counted.stdout != EXPECTED or counted.returncode != 0:
                failed += 1
                print(f"FAILED: {command}\n  status {made.returncode}, {made.stderr!r}\n"
                      f"  bwtally printed {counted.stdout!r}, status {counted.returncode}")
            else:
                print(f"ok: {command.split()[0]}: 5000 noir, 5000 blanc")
    if failed:
        return 1
    if missing:
        print("skipped, not installed: " + ", ".join(missing))
        return 77
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
