#!/usr/bin/env python3
"""make_picture_seeds.py DIR: writes the picture fuzzer's seed corpus, a file each: every
picture of the converter's test tables (tobmp/test_tobmp.py: PNG of every colour type and
depth, JPEG with JFIF, EXIF and ICC, TIFF pages of every sample kind, GIF frames, WebP, BMP)
and its hostile files, each at most 64 KiB: the seeds tobmp/fuzz_tobmp.py mutates too; and
pictures whose first bytes hold a PDF's "%PDF-" (a PNG's text, a JPEG's comment), which are
pictures still (converter/test_document.py's crafted ones). Needs Pillow."""
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tobmp"))
from fuzz_tobmp import seeds  # noqa: E402


def pictures_that_hold_pdf_marks():
    """A PNG whose text chunk and a JPEG whose comment hold "%PDF-"."""
    import io

    from PIL import Image, PngImagePlugin

    image = Image.new("L", (16, 8), 255)
    info = PngImagePlugin.PngInfo()
    info.add_text("Comment", "%PDF-1.4")
    png, jpeg = io.BytesIO(), io.BytesIO()
    image.save(png, "PNG", pnginfo=info)
    image.save(jpeg, "JPEG")
    comment = b"%PDF-1.7"
    data = jpeg.getvalue()
    yield "pdf-mark.png", png.getvalue()
    yield "pdf-mark.jpg", data[:2] + b"\xff\xfe" + (len(comment) + 2).to_bytes(2, "big") + \
        comment + data[2:]


def main(folder):
    os.makedirs(folder, exist_ok=True)
    written = 0
    for name, data in list(seeds()) + list(pictures_that_hold_pdf_marks()):
        written += 1
        with open(os.path.join(folder, f"{written:03d}-{name}"), "wb") as f:
            f.write(data)
    print(f"{written} seeds in {folder}")
    return 0 if written else 1


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
