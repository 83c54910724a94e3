"""bwtally-tobmp end to end: each kind of picture made here, converted by the program, the
BMPs it wrote checked byte by byte in their headers and counted by bwtally.

Usage: /usr/bin/python3 test_tobmp.py TOBMP BWTALLY [unittest arguments, e.g. LargePictures]
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

try:
    from PIL import Image, ImageDraw
except ImportError:
    print("skipped: no Pillow for this Python (Debian: apt install python3-pil)")
    sys.exit(77)

TOBMP = BWTALLY = None
PALETTE = b"\x00\x00\x00\x00\xff\xff\xff\x00"


def run(args, cwd):
    return subprocess.run([sys.executable, TOBMP] + args, cwd=cwd, capture_output=True)


def count(path):
    """bwtally's black and white counts of the BMP at `path`."""
    result = subprocess.run([BWTALLY, os.path.basename(path)], cwd=os.path.dirname(path),
                            capture_output=True, check=True)
    words = result.stdout.decode("latin-1").split()
    return int(words[words.index("noir,") - 1]), int(words[words.index("blanc,") - 1])


def check_header(test, path, size):
    """The BMP kind bwtally counts: 40-byte header, 1 bit per pixel, black at index 0."""
    with open(path, "rb") as f:
        head = f.read(62)
    test.assertEqual(head[:2], b"BM")
    bf_off, bi_size, width, height, planes, bits, compression = struct.unpack(
        "<I I i i H H I", head[10:34])
    test.assertEqual((bf_off, bi_size, planes, bits, compression), (62, 40, 1, 1, 0))
    test.assertEqual((width, height), size)
    test.assertEqual(head[54:62], PALETTE)


# --- Writers for what Pillow can't write: 16-bit colour PNG, a white-is-zero TIFF.

def png16(path, width, height, pixels, colour=2):
    """A PNG of 16-bit samples (colour 2: RGB, 6: RGBA), `pixels` a list of tuples by row,
    each row filtered with filter 4 (Paeth) but the first (1, Sub), to walk the filters."""
    channels = {2: 3, 6: 4}[colour]
    raw = bytearray()
    previous = bytes(width * channels * 2)
    bpp = channels * 2
    for y in range(height):
        row = b"".join(struct.pack(">" + "H" * channels, *pixels[y * width + x])
                       for x in range(width))
        kind = 1 if y == 0 else 4
        filtered = bytearray()
        for i in range(len(row)):
            a = row[i - bpp] if i >= bpp else 0
            b = previous[i]
            c = previous[i - bpp] if i >= bpp else 0
            if kind == 1:
                predictor = a
            else:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                predictor = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
            filtered.append((row[i] - predictor) & 0xFF)
        raw += bytes([kind]) + filtered
        previous = row

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body
                + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 16, colour, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(bytes(raw))))
        f.write(chunk(b"IEND", b""))


def tiff_white_is_zero(path, width, height, bits):
    """An uncompressed 1-bit TIFF whose bit 0 means white (PhotometricInterpretation 0):
    `bits` a string of "0" and "1" by row, as stored."""
    stride = (width + 7) // 8
    data = bytearray()
    for y in range(height):
        row = bits[y * width:(y + 1) * width].ljust(stride * 8, "0")
        data += int(row, 2).to_bytes(stride, "big")
    entries = [(256, 3, 1, width), (257, 3, 1, height), (258, 3, 1, 1), (259, 3, 1, 1),
               (262, 3, 1, 0), (273, 4, 1, 8), (277, 3, 1, 1), (278, 3, 1, height),
               (279, 4, 1, len(data))]
    ifd_offset = 8 + len(data)
    ifd = struct.pack("<H", len(entries))
    for tag, kind, n, value in entries:
        ifd += struct.pack("<HHI", tag, kind, n) + (struct.pack("<HH", value, 0) if kind == 3
                                                    else struct.pack("<I", value))
    ifd += struct.pack("<I", 0)
    with open(path, "wb") as f:
        f.write(b"II*\x00" + struct.pack("<I", ifd_offset) + bytes(data) + ifd)


def page_with_square(mode="L", size=(200, 100)):
    """A white page with one black 50 x 50 square: 2,500 black pixels."""
    page = Image.new("L", size, 255)
    ImageDraw.Draw(page).rectangle((10, 10, 59, 59), fill=0)
    return page.convert(mode)


def cmyk_profile():
    """A CMYK ICC profile from this machine (Ghostscript's, say), or None."""
    for folder in ("/usr/share/color/icc/ghostscript", "/usr/share/color/icc"):
        if os.path.isdir(folder):
            for name in sorted(os.listdir(folder)):
                if "cmyk" in name.lower() and name.endswith(".icc"):
                    return os.path.join(folder, name)
    return None


# --- The table: a picture made in `folder`, the names the program must print, and each
# output's size and black count (and, for JPEG, the tolerance of its count).

def colours(folder):
    # Rec.601 and Rec.709 disagree on both: pink is white by 601 (134.3) and black by 709
    # (111.5); green is black by 601 (105.7) and white by 709 (128.7).
    page = Image.new("RGB", (10, 10), (255, 60, 200))
    ImageDraw.Draw(page).rectangle((5, 0, 9, 9), fill=(0, 180, 0))
    page.save(os.path.join(folder, "colours.png"))
    return "colours.png", [("colours.bmp", (10, 10), 50, 0)]


def cmyk_jpeg(folder):
    page_with_square("CMYK").save(os.path.join(folder, "cmyk.jpg"), quality=95)
    return "cmyk.jpg", [("cmyk.bmp", (200, 100), 2500, 0.003)]


def cmyk_jpeg_with_profile(folder):
    profile = cmyk_profile()
    if profile is None:
        return None
    with open(profile, "rb") as f:
        icc = f.read()
    page_with_square("CMYK").save(os.path.join(folder, "icc.jpg"), quality=95, icc_profile=icc)
    return "icc.jpg", [("icc.bmp", (200, 100), 2500, 0.003)]


def phone_jpeg(folder):
    # Stored 200 x 100 with EXIF orientation 6 (turn a quarter clockwise): shown, and so
    # converted, 100 x 200.
    page = page_with_square("RGB")
    exif = page.getexif()
    exif[0x0112] = 6
    page.save(os.path.join(folder, "phone.jpg"), quality=95, exif=exif)
    return "phone.jpg", [("phone.bmp", (100, 200), 2500, 0.003)]


def cmyk_tiff(folder):
    page_with_square("CMYK").save(os.path.join(folder, "cmyk.tif"), compression="tiff_lzw")
    return "cmyk.tif", [("cmyk.bmp", (200, 100), 2500, 0)]


def three_pages(folder):
    pages = [Image.new("L", (30, 20), 255), Image.new("L", (30, 20), 0), page_with_square()]
    pages[0].save(os.path.join(folder, "scan.tif"), save_all=True, append_images=pages[1:],
                  compression="tiff_deflate")
    return "scan.tif", [("scan-1.bmp", (30, 20), 0, 0), ("scan-2.bmp", (30, 20), 600, 0),
                        ("scan-3.bmp", (200, 100), 2500, 0)]


def cropped_gif_frames(folder):
    # Pillow stores the second and third frames cropped to what changed; as shown, each
    # frame holds the ones before it.
    first = Image.new("P", (20, 20), 1)
    first.putpalette([0, 0, 0, 255, 255, 255])
    second = first.copy()
    ImageDraw.Draw(second).rectangle((2, 2, 6, 6), fill=0)
    third = second.copy()
    ImageDraw.Draw(third).rectangle((10, 10, 19, 19), fill=0)
    first.save(os.path.join(folder, "anim.gif"), save_all=True, append_images=[second, third],
               duration=100)
    with Image.open(os.path.join(folder, "anim.gif")) as check:
        check.seek(2)
        assert check.tile[0][1] != (0, 0, 20, 20), "the frame was not stored cropped"
    return "anim.gif", [("anim-1.bmp", (20, 20), 0, 0), ("anim-2.bmp", (20, 20), 25, 0),
                        ("anim-3.bmp", (20, 20), 125, 0)]


def rgb16(folder):
    # (0x7F00, 0x8010, 0x8000): Rec.601 grey 0.49996, black; cut to 8 bits first,
    # (127, 128, 128) has a grey of 127.7, which rounds to 128, white.
    near = (0x7F00, 0x8010, 0x8000)
    pixels = [near] * 6 + [(0xFFFF, 0xFFFF, 0xFFFF)] * 6 + [(0, 0, 0)] * 4
    png16(os.path.join(folder, "rgb16.png"), 4, 4, pixels)
    return "rgb16.png", [("rgb16.bmp", (4, 4), 10, 0)]


def rgba16(folder):
    # Opaque black, fully transparent black (white), and black at alpha 32768 (just over
    # half: black) and 32767 (white).
    pixels = [(0, 0, 0, 0xFFFF), (0, 0, 0, 0), (0, 0, 0, 32768), (0, 0, 0, 32767)]
    png16(os.path.join(folder, "rgba16.png"), 4, 1, pixels, colour=6)
    return "rgba16.png", [("rgba16.bmp", (4, 1), 2, 0)]


def grey16(folder):
    page = Image.new("I;16", (4, 2))
    page.putdata([0, 32767, 32768, 65535, 100, 40000, 32767, 32768])
    page.save(os.path.join(folder, "grey16.png"))
    page.save(os.path.join(folder, "grey16.tif"))
    return None


def grey16_png(folder):
    grey16(folder)
    return "grey16.png", [("grey16.bmp", (4, 2), 4, 0)]


def grey16_tiff(folder):
    grey16(folder)
    return "grey16.tif", [("grey16.bmp", (4, 2), 4, 0)]


def float_tiff(folder):
    page = Image.new("F", (5, 1))
    page.putdata([0.0, 0.49, 0.4999, 0.5, 1.0])
    page.save(os.path.join(folder, "float.tif"))
    return "float.tif", [("float.bmp", (5, 1), 3, 0)]


def transparent_index(folder):
    # Index 0 is black and transparent: shown white. Index 1 is black.
    page = Image.new("P", (10, 1), 0)
    page.putpalette([0, 0, 0, 0, 0, 0])
    page.putdata([0] * 6 + [1] * 4)
    page.save(os.path.join(folder, "ptrans.png"), transparency=0)
    return "ptrans.png", [("ptrans.bmp", (10, 1), 4, 0)]


def grey_alpha(folder):
    # Black at alpha 255, 0, 128 and 127: over white, 0, 255, 127 and 128.
    page = Image.new("LA", (4, 1))
    page.putdata([(0, 255), (0, 0), (0, 128), (0, 127)])
    page.save(os.path.join(folder, "la.png"))
    return "la.png", [("la.bmp", (4, 1), 2, 0)]


def one_bit_white_is_zero(folder):
    # Stored bits 1 are black here: 4 black pixels on a row of 12.
    tiff_white_is_zero(os.path.join(folder, "fax.tif"), 12, 2, "111100000000" + "000000000000")
    return "fax.tif", [("fax.bmp", (12, 2), 4, 0)]


CASES = [colours, cmyk_jpeg, cmyk_jpeg_with_profile, phone_jpeg, cmyk_tiff, three_pages,
         cropped_gif_frames, rgb16, rgba16, grey16_png, grey16_tiff, float_tiff,
         transparent_index, grey_alpha, one_bit_white_is_zero]


class Scratch(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="bwtally-tobmp-")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.folder, name)

    def files(self):
        return sorted(os.listdir(self.folder))

    def expect_converted(self, picture, outputs, args=None):
        result = run(args if args is not None else [picture], self.folder)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.stdout.decode().splitlines(),
                         [os.path.basename(name) for name, *_ in outputs])
        for name, size, black, tolerance in outputs:
            check_header(self, self.path(name), size)
            pixels = size[0] * size[1]
            noir, blanc = count(self.path(name))
            self.assertEqual(noir + blanc, pixels)
            self.assertLessEqual(abs(noir - black), tolerance * pixels, f"{name}: {noir} noir")


class EachKind(Scratch):
    def test_each_kind_of_picture(self):
        for case in CASES:
            with self.subTest(case.__name__):
                for name in self.files():
                    os.unlink(self.path(name))
                made = case(self.folder)
                if made is None:
                    self.skipTest(f"{case.__name__}: nothing here to make it with")
                self.expect_converted(*made)
                # Nothing but the picture(s) and the outputs: no temporary file left.
                leftovers = [n for n in self.files() if n.startswith(".")]
                self.assertEqual(leftovers, [])


class Refusals(Scratch):
    def refused(self, args, reason_words):
        result = run(args, self.folder)
        self.assertEqual(result.returncode, 1)
        lines = result.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("bwtally-tobmp: "), lines[0])
        self.assertIn(reason_words, lines[0])
        return result

    def test_not_a_picture_and_a_truncated_png_leave_nothing_behind(self):
        with open(self.path("notes.png"), "w") as f:
            f.write("not a picture\n")
        page_with_square().save(self.path("whole.png"))
        with open(self.path("whole.png"), "rb") as f:
            data = f.read()
        with open(self.path("cut.png"), "wb") as f:
            f.write(data[: len(data) // 2])
        for picture, words in (("notes.png", "notes.png: not a picture"), ("cut.png", "cut.png")):
            with self.subTest(picture):
                self.refused([picture], words)
        self.assertEqual(self.files(), ["cut.png", "notes.png", "whole.png"])

    def test_the_others_are_still_converted(self):
        page_with_square().save(self.path("a.png"))
        page_with_square().save(self.path("b.png"))
        with open(self.path("bad.png"), "w") as f:
            f.write("x")
        result = self.refused(["a.png", "bad.png", "b.png"], "bad.png")
        self.assertEqual(result.stdout.decode().splitlines(), ["a.bmp", "b.bmp"])
        self.assertEqual(count(self.path("b.bmp")), (2500, 17500))

    def test_its_own_input_is_never_written_over(self):
        page_with_square().save(self.path("page.png"))
        run(["page.png"], self.folder)
        with open(self.path("page.bmp"), "rb") as f:
            before = f.read()
        self.refused(["-o", "page.bmp", "page.bmp"], "never written over")
        self.refused(["page.bmp"], "only with -o")
        self.refused(["-o", "./page.bmp", "page.bmp"], "never written over")
        with open(self.path("page.bmp"), "rb") as f:
            self.assertEqual(f.read(), before)
        # With another output name a .bmp picture converts.
        self.expect_converted("page.bmp", [("copy.bmp", (200, 100), 2500, 0)],
                              ["-o", "copy.bmp", "page.bmp"])

    def test_minus_o_takes_a_one_page_picture_only(self):
        three_pages(self.folder)
        self.refused(["-o", "out.bmp", "scan.tif"], "3 pages")
        self.assertNotIn("out.bmp", self.files())
        page_with_square().save(self.path("one.png"))
        self.expect_converted("one.png", [("out.bmp", (200, 100), 2500, 0)],
                              ["-o", "out.bmp", "one.png"])

    def test_two_pictures_of_one_name_never_overwrite_each_other(self):
        page_with_square().save(self.path("p.png"))
        Image.new("L", (4, 4), 0).save(self.path("p.tif"))
        result = self.refused(["p.png", "p.tif"], "already written from p.png")
        self.assertEqual(result.stdout.decode().splitlines(), ["p.bmp"])
        self.assertEqual(count(self.path("p.bmp")), (2500, 17500))

    def test_command_line_errors(self):
        for args in ([], ["-o", "x.bmp", "a.png", "b.png"], ["-o", "x.png", "a.png"]):
            with self.subTest(args):
                result = run(args, self.folder)
                self.assertEqual(result.returncode, 2)
                self.assertIn(b"usage: bwtally-tobmp", result.stderr)

    def test_help_states_the_rule_and_version_the_release(self):
        result = run(["--help"], self.folder)
        self.assertEqual(result.returncode, 0)
        self.assertIn(b"0.299 R + 0.587 G + 0.114 B", result.stdout)
        self.assertIn(b"black where that grey is below one half", result.stdout)
        self.assertEqual(run(["--version"], self.folder).stdout, b"bwtally-tobmp 1.1.0\n")


class LargePictures(Scratch):
    """Pages beyond Pillow's own pixel limit (178,956,970): A3 at 600 dpi, 20000 x 20000."""

    def test_large_pages_convert(self):
        for width, height in ((7016, 9933), (20000, 20000)):
            with self.subTest(f"{width}x{height}"):
                page = Image.new("L", (width, height), 255)
                ImageDraw.Draw(page).rectangle((0, 0, 999, 1999), fill=0)
                page.save(self.path("big.png"), compress_level=1)
                del page
                self.expect_converted("big.png", [("big.bmp", (width, height), 2000000, 0)])
                os.unlink(self.path("big.bmp"))


if __name__ == "__main__":
    TOBMP, BWTALLY = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
