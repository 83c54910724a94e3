#!/usr/bin/python3
"""The two converters against each other on mutated pictures: every picture of the Python
converter's tables that both read alike, changed at random as tobmp/fuzz_tobmp.py changes
it (half the PNGs with their CRCs made right again), then converted by bwtally-tobmp
(Python, here on Linux) and by bwtally-tobmp.exe under Wine. Each must keep its own
promises (status 0 with its names printed, or status 1 and one line naming the picture;
never another status, a hang or a file left), and where both convert, they must write the
same names and the same bytes. Where one refuses what the
other converts, the run is counted by the side that refused: a damaged file that one
decoder reads past and the other does not.

Usage: /usr/bin/python3 fuzz_both.py TOBMP WINE EXE SECONDS [SEED]
  WINE  the command that starts a Windows program ("|" between its words).
A failing input is kept in the folder of $BWTALLY_FUZZ_ARTIFACTS (default build-fuzz/).
"""

import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tobmp"))
import fuzz_tobmp as single  # noqa: E402

RUN_SECONDS = 60  # one picture, under Wine on a loaded machine
# Seeds whose kind the two read apart by design (the known-differences table): WebP, which
# Wine can't decode; 32-bit integer samples, which Windows rounds; CMYK through a profile,
# which the two colour managements round apart.
READ_APART = ("webp", "int32.tif", "icc.jpg", "icc.tif")


def with_crcs_mended(data):
    """A PNG's chunks given their right CRCs again, so that a mutation reaches the decoders
    (both refuse a wrong CRC at once, and most mutations of a PNG make one)."""
    data = bytearray(data)
    at = 8
    while at + 12 <= len(data):
        length = struct.unpack(">I", data[at:at + 4])[0]
        end = at + 8 + length
        if end + 4 > len(data):
            break
        struct.pack_into(">I", data, end, zlib.crc32(data[at + 4:end]))
        at = end + 4
    return bytes(data)


def run(command, folder, name, limit=None):
    """(status, standard output, standard error, the folder's other files), or None on a
    hang."""
    try:
        result = subprocess.run(command + ["-j", "1", name], cwd=folder, capture_output=True,
                                timeout=RUN_SECONDS, preexec_fn=limit)
    except subprocess.TimeoutExpired:
        return None
    left = sorted(n for n in os.listdir(folder) if n != name)
    return result.returncode, result.stdout, result.stderr, left


def promise_broken(outcome, name, newline):
    """None when one converter's run kept its promises, else what went wrong."""
    if outcome is None:
        return f"still running after {RUN_SECONDS} s"
    status, out, err, left = outcome
    text = err.decode("utf-8", "replace")
    if status == 1:
        lines = text.split(newline)
        if len(lines) != 2 or lines[1] or not lines[0].startswith(f"bwtally-tobmp: {name}: "):
            return f"status 1 with standard error {text[-2000:]!r}"
        return f"refused, and left {left}" if left else None
    if status != 0 or err:
        return f"status {status} with standard error {text[-2000:]!r}"
    printed = out.decode("utf-8", "replace").split()
    if sorted(printed) != left:
        return f"printed {printed}, and the folder holds {left}"
    return None


# Kinds whose damaged coded data the decoders decode past each their own way, with a warning
# at most (libjpeg; libtiff's codecs, Pillow's build and Wine's own): their pixels may
# differ, their headers (size, resolution) may not.
DECODED_APART = (".jpg", ".tif")


def disagreement(python, exe, python_folder, exe_folder, decoded_apart):
    """None when the two agree, or only one refuses, else how they differ: in the names or
    the bytes both wrote. (A damaged file that one decoder reads past and the other
    refuses is the decoders' difference, Pillow's against Windows': counted, not failed.
    So are the pixels of DECODED_APART kinds; their headers must agree.)"""
    if python[0] == 1 or exe[0] == 1:
        return None
    if python[3] != exe[3]:
        return f"the Python converter wrote {python[3]}, the .exe {exe[3]}"
    for output in python[3]:
        with open(os.path.join(python_folder, output), "rb") as a, \
                open(os.path.join(exe_folder, output), "rb") as b:
            ours, theirs = a.read(), b.read()
        if ours != theirs and not (decoded_apart and ours[:62] == theirs[:62]):
            return f"{output} differs"
    return None


def main(tobmp, wine, exe, seconds, seed):
    chance = random.Random(seed)
    pictures = [(name, data) for name, data in single.seeds()
                if not any(name.endswith(kind) for kind in READ_APART)]
    artifacts = os.environ.get("BWTALLY_FUZZ_ARTIFACTS", "build-fuzz")
    deadline = time.monotonic() + seconds
    runs = 0
    refused = {(False, False): 0, (True, True): 0, (True, False): 0, (False, True): 0}
    with tempfile.TemporaryDirectory() as scratch:
        while time.monotonic() < deadline:
            name, data = chance.choice(pictures)
            extension = os.path.splitext(name)[1] or ".bin"
            picture = "f" + extension
            mutated = single.mutate(data, chance)
            if extension == ".png" and chance.random() < 0.5:
                mutated = with_crcs_mended(mutated)
            folders = [os.path.join(scratch, f"{runs}-{side}") for side in ("py", "exe")]
            for folder in folders:
                os.mkdir(folder)
                with open(os.path.join(folder, picture), "wb") as f:
                    f.write(mutated)
            python = run([sys.executable, tobmp], folders[0], picture, single.limit_memory)
            windows = run(wine + [exe], folders[1], picture)
            runs += 1
            wrong = None
            for side, outcome, newline in (("the Python converter", python, "\n"),
                                           ("the .exe", windows, "\r\n")):
                broken = promise_broken(outcome, picture, newline)
                if wrong is None and broken is not None:
                    wrong = f"{side}: {broken}"
            if wrong is None:
                wrong = disagreement(python, windows, *folders, extension in DECODED_APART)
            if wrong is not None:
                single.report_failure(artifacts, f"tobmp-both-{seed}-{runs}{extension}", mutated,
                                      f"{name} mutated (seed {seed}, run {runs}): {wrong}")
                return 1
            refused[(python[0] == 1, windows[0] == 1)] += 1
            for folder in folders:
                shutil.rmtree(folder)
    print(f"{runs} mutated pictures from {len(pictures)} seeds in {seconds} s (seed {seed}): "
          f"{refused[False, False]} converted to the same bytes by both, "
          f"{refused[True, True]} refused by both, {refused[True, False]} refused by the "
          f"Python converter alone and {refused[False, True]} by the .exe alone")
    return 0


if __name__ == "__main__":
    if len(sys.argv) not in (5, 6):
        sys.exit(__doc__)
    # (Each run is in a folder of its own: a word of WINE that is a file here, made whole.)
    sys.exit(main(os.path.abspath(sys.argv[1]),
                  [os.path.abspath(word) if os.path.isfile(word) else word
                   for word in sys.argv[2].split("|")],
                  os.path.abspath(sys.argv[3]), float(sys.argv[4]),
                  int(sys.argv[5]) if len(sys.argv) == 6 else time.time_ns() % 1000000))
