#!/usr/bin/env python3
"""make_picture_seeds.py DIR: writes the picture fuzzer's seed corpus, a file each: every
picture of the converter's test tables (tobmp/test_tobmp.py: PNG of every colour type and
depth, JPEG with JFIF, EXIF and ICC, TIFF pages of every sample kind, GIF frames, WebP, BMP)
and its hostile files, each at most 64 KiB. Needs Pillow."""
import os
import shutil
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tobmp"))
import test_tobmp as table  # noqa: E402

LARGEST = 64 << 10


def main(seeds):
    os.makedirs(seeds, exist_ok=True)
    written = 0
    for case in table.CASES + table.EXACT_CASES + table.HOSTILE_CASES:
        with tempfile.TemporaryDirectory() as folder:
            if case(folder) is None:
                continue
            for name in sorted(os.listdir(folder)):
                path = os.path.join(folder, name)
                if os.path.isfile(path) and os.path.getsize(path) <= LARGEST:
                    shutil.copy(path, os.path.join(seeds, f"{case.__name__}-{name}"))
                    written += 1
    print(f"{written} seeds in {seeds}")
    return 0 if written else 1


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
