#!/usr/bin/env python3
"""make_picture_seeds.py DIR: writes the picture fuzzer's seed corpus, a file each: every
picture of the converter's test tables (tobmp/test_tobmp.py: PNG of every colour type and
depth, JPEG with JFIF, EXIF and ICC, TIFF pages of every sample kind, GIF frames, WebP, BMP)
and its hostile files, each at most 64 KiB: the seeds tobmp/fuzz_tobmp.py mutates too.
Needs Pillow."""
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tobmp"))
from fuzz_tobmp import seeds  # noqa: E402


def main(folder):
    os.makedirs(folder, exist_ok=True)
    written = 0
    for name, data in seeds():
        written += 1
        with open(os.path.join(folder, f"{written:03d}-{name}"), "wb") as f:
            f.write(data)
    print(f"{written} seeds in {folder}")
    return 0 if written else 1


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
