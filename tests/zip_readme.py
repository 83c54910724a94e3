#!/usr/bin/env python3
"""Runs the cmd commands of a Windows zip's README.txt, as written, under Wine's cmd, from
a plain unzip into C:\\tools, and checks what each prints.

usage: zip_readme.py ZIP WINEPREFIX

A block of commands is the lines indented by four blanks after a paragraph that starts
"From cmd" (cmd) or "From PowerShell". Each cmd block is typed into a new `wine cmd`
started on drive Z:, line by line as a user types it (so %f, not %%f), and must print
what its kind of command prints; a block of a kind this script knows nothing of fails,
so that a new command can't go unchecked. Commands of tools that the zip doesn't hold
(magick, Python) and chcp can't run here and are listed as not run, and so are the
PowerShell blocks (no PowerShell under Wine).
"""
import os, shutil, subprocess, sys, tempfile

SAMPLE = "Image 64x32, soit 2048 pixels, 720 noir, 1328 blanc, total 2048"
# The scan the converter's commands are run on: a white page with a black square.
SCAN = "Image 200x100, soit 20000 pixels, 2500 noir, 17500 blanc, total 20000"


def write_scan(path):
    """A 200 x 100 8-bit grey PNG, white with a 50 x 50 black square at (10, 10)."""
    import struct, zlib

    rows = b"".join(b"\x00" + bytes(0 if 10 <= x < 60 and 10 <= y < 60 else 255
                                     for x in range(200)) for y in range(100))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body
                + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 200, 100, 8, 0, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
# A folder of scans, converted by a pattern: names whose order without case differs from
# their order with it.
BATCH = ["page%02d" % n for n in range(1, 11)] + ["Page11", "page12"]
# Commands that can't run here: tools the zip doesn't hold (ImageMagick, Python, which
# bwtally-tobmp.py runs on), and chcp, which Wine's cmd answers with "Invalid code page"
# for any page but the one it runs in.
NOT_HERE = ("magick", "py", "chcp")


def blocks(readme):
    """(kind, lines) for each block of commands: kind "cmd" or "PowerShell"."""
    found, paragraph, current, block = [], [], [], []
    for line in readme.splitlines() + [""]:
        if line.startswith("    "):
            block.append(line[4:])
            continue
        if block:
            intro = " ".join(paragraph)
            for kind in ("cmd", "PowerShell"):
                if intro.startswith("From " + kind):
                    found.append((kind, block))
            block, paragraph = [], []
        if line.strip():
            current.append(line)
        elif current:
            paragraph, current = current, []  # the paragraph just ended introduces a block
    return found


def expectations(lines, folder):
    """What the block must print, as (fragment, must it appear); None for no known kind."""
    text = "\n".join(lines)
    if text.startswith("cd /d ") and "\nbwtally-tobmp C:\\Scans\\batch\\*.png\n" in text:
        # Each name the converter wrote, in order, then each report of the for line.
        written = "".join(f"C:\\Scans\\batch\\{name}.bmp\n" for name in BATCH)
        return ([(">" + written, True), ("bwtally-tobmp:", False)] +
                [(f"\nC:\\Scans\\batch\\{name}.bmp\n{SCAN}", True) for name in BATCH])
    if text.startswith("cd /d ") and "\nbwtally-tobmp C:\\Scans\\scan.png\n" in text:
        return [("\nC:\\Scans\\scan.bmp\n" + SCAN, True), ("bwtally-tobmp:", False)]
    if text.startswith("cd /d ") and "\nbwtally disc.bmp" in text:
        return [("\ndisc.bmp\n" + SAMPLE, True)]
    if text.startswith("for /r C:\\Scans"):
        return [("C:\\Scans\\page 1.bmp\n\nC:\\Scans\\page 1.bmp\n" + SAMPLE, True),
                ("C:\\Scans\\sub\\B.BMP\n\nC:\\Scans\\sub\\B.BMP\n" + SAMPLE, True),
                ("y.bmpx", False), ("Syntaxe", False)]
    if text.endswith('bwtally.exe "C:\\Scans\\page 1.bmp"'):
        return [("\nC:\\Scans\\page 1.bmp\n" + SAMPLE, True)]
    return None


def run_cmd(lines, prefix):
    """The lines typed into a new cmd, from a file: from a pipe, Wine's cmd loses what the
    programs it starts print."""
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")
    with tempfile.TemporaryFile() as typed:
        typed.write("".join(line + "\r\n" for line in lines).encode("ascii"))
        typed.seek(0)
        done = subprocess.run(["wine", "cmd"], stdin=typed, cwd="/", env=env,
                              capture_output=True, timeout=120)
    return done.stdout.decode("latin-1").replace("\r\n", "\n")


def main(zip_path, prefix):
    drive_c = os.path.join(prefix, "drive_c")
    tools = os.path.join(drive_c, "tools")
    top = os.path.splitext(os.path.basename(zip_path))[0]
    shutil.rmtree(os.path.join(tools, top), ignore_errors=True)
    os.makedirs(tools, exist_ok=True)
    # What a plain unzip into C:\tools makes (unzip keeps bwtally.exe executable, which
    # Wine needs; Python's zipfile would not).
    subprocess.run(["unzip", "-q", "-o", zip_path, "-d", tools], check=True)
    folder = os.path.join(tools, top)
    sample = os.path.join(folder, "disc.bmp")
    scans = os.path.join(drive_c, "Scans")
    shutil.rmtree(scans, ignore_errors=True)
    os.makedirs(os.path.join(scans, "sub"))
    for name in ("page 1.bmp", "sub/B.BMP", "y.bmpx"):
        shutil.copy(sample, os.path.join(scans, name))
    write_scan(os.path.join(scans, "scan.png"))
    os.makedirs(os.path.join(scans, "batch"))
    for name in BATCH:
        write_scan(os.path.join(scans, "batch", name + ".png"))

    readme = open(os.path.join(folder, "README.txt"), encoding="ascii").read()
    failed, not_run, ran = 0, [], 0
    for kind, lines in blocks(readme.replace("\r\n", "\n")):
        if kind == "PowerShell" or lines[0].split()[0] in NOT_HERE:
            not_run.append(f"{kind}: {lines[0]}")
            continue
        wanted = expectations(lines, folder)
        if wanted is None:
            failed += 1
            print(f"FAILED: no check for this cmd block: {lines}")
            continue
        out = run_cmd(lines, prefix)
        ran += 1
        wrong = [f"{'missing' if present else 'unexpected'}: {fragment!r}"
                 for fragment, present in wanted if (fragment in out) != present]
        wrong += [f"cmd says {error!r}" for error in ("not recognized", "Can't recognize",
                                                       "Erreur") if error in out]
        if wrong:
            failed += 1
            print(f"FAILED: {lines}\n  " + "\n  ".join(wrong) + f"\n  cmd printed {out!r}")
        else:
            print(f"ok: {' / '.join(lines)}")
    for line in not_run:
        print(f"not run here: {line}")
    if ran == 0:
        print("FAILED: no cmd block found in README.txt")
        return 1
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
