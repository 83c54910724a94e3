"""bwtally-tobmp end to end: each kind of picture made here, converted by the program, the
BMPs it wrote checked byte by byte in their headers and counted by bwtally.

Usage: /usr/bin/python3 test_tobmp.py TOBMP BWTALLY [unittest arguments, e.g. LargePictures]
  TOBMP  the converter: the Python one (run by this Python) or the C++ program (run as it
  is; the tests of the Python converter's own internals are skipped for it).
"""

import io
import math
import os
import random
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
import zlib
from fractions import Fraction

try:
    from PIL import Image, ImageDraw
except ImportError:
    print("skipped: no Pillow for this Python (Debian: apt install python3-pil)")
    sys.exit(77)

TOBMP = BWTALLY = None


def is_python_converter():
    """Whether TOBMP is the Python converter, a script this Python runs."""
    with open(TOBMP, "rb") as f:
        return f.read(2) == b"#!" and b"python" in f.readline()


def command():
    """How the converter is started: the script by this Python, a program as it is."""
    return [sys.executable, TOBMP] if is_python_converter() else [TOBMP]


def python_internals(test):
    """A test of the Python converter's own internals, run in its interpreter."""
    def run_if_python(self):
        if not is_python_converter():
            self.skipTest("a test of the Python converter's internals")
        return test(self)
    run_if_python.__name__ = test.__name__
    run_if_python.__doc__ = test.__doc__
    return run_if_python
PALETTE = b"\x00\x00\x00\x00\xff\xff\xff\x00"


def default_stop_signals():
    """A child's stop signals as a terminal gives them, whatever this suite was started
    with (a background job or nohup starts it with SIGINT or SIGHUP ignored, which the
    converter rightly keeps)."""
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, signal.SIG_DFL)


def start(args, cwd, **options):
    """The converter started, its output piped; signals as a terminal gives them."""
    return subprocess.Popen(command() + args, cwd=cwd, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, preexec_fn=default_stop_signals, **options)


def temporaries(folder, process):
    """The pages under way in `folder`: its hidden temporaries, and the files the process
    holds open there with no name yet (O_TMPFILE, linked only when whole)."""
    hidden = sum(name.endswith(".tmp") for name in os.listdir(folder))
    descriptors = f"/proc/{process.pid}/fd"
    unnamed = 0
    for fd in os.listdir(descriptors) if os.path.isdir(descriptors) else []:
        try:
            target = os.readlink(os.path.join(descriptors, fd))
        except OSError:
            continue  # closed meanwhile
        unnamed += target.startswith(os.path.join(folder, "#")) and target.endswith(" (deleted)")
    return hidden + unnamed


# Samples the Python converter refuses because Pillow can't read them whole, and the C++
# converter reads by the format's definition.
CONVERTED_BY_DEFINITION = {"tiff_of_half_floats", "tiff_of_16_bit_cmyk",
                           "tiff_of_16_bit_associated_alpha"}


def wait_for_its_handlers(process):
    """Until the converter handles SIGTERM (Linux's /proc tells): a stop before that
    reaches the interpreter, not the converter. Elsewhere a moment."""
    status = f"/proc/{process.pid}/status"
    if not os.path.exists(status):
        time.sleep(0.2)
        return
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and process.poll() is None:
        with open(status) as f:
            caught = next(line for line in f if line.startswith("SigCgt:")).split()[1]
        if int(caught, 16) >> (signal.SIGTERM - 1) & 1:
            return
        time.sleep(0.001)


def run(args, cwd, env=None):
    return subprocess.run(command() + args, cwd=cwd, capture_output=True, env=env,
                          preexec_fn=default_stop_signals)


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


# --- The rule, computed here pixel by pixel in Python integers, and the BMP it gives.

def luma(r, g, b):
    return 299 * r + 587 * g + 114 * b


def black_by_rule(light, full, alpha=None):
    """`light`: L = 299 R + 587 G + 114 B (or 1000 g); `full`: F; `alpha`: 0 to F."""
    if alpha is None:
        return 2 * light < 1000 * full
    return 2 * (light * alpha + 1000 * full * (full - alpha)) < 1000 * full * full


def bmp_bytes(rows, resolution=(0, 0)):
    """The BMP the converter must write for `rows` (top row first, True for black)."""
    height, width = len(rows), len(rows[0])
    stride = (width + 31) // 32 * 4
    pixels = bytearray()
    for row in reversed(rows):
        bits = "".join("0" if black else "1" for black in row).ljust(stride * 8, "0")
        pixels += int(bits, 2).to_bytes(stride, "big")
    return (b"BM" + struct.pack("<IIi", 62 + len(pixels), 0, 62)
            + struct.pack("<IiiHHIIiiII", 40, width, height, 1, 1, 0, len(pixels),
                          resolution[0], resolution[1], 2, 2) + PALETTE + bytes(pixels))


def read_rows(data):
    """The pixels of a bottom-up 1-bit BMP, top row first, True for black."""
    width, height = struct.unpack("<ii", data[18:26])
    stride = (width + 31) // 32 * 4
    rows = []
    for y in range(height):
        line = data[62 + y * stride: 62 + (y + 1) * stride]
        rows.append([not (line[x // 8] >> (7 - x % 8)) & 1 for x in range(width)])
    return rows[::-1]


def grid(width, height, black_at):
    return [[black_at(x, y) for x in range(width)] for y in range(height)]


def turned(rows, orientation):
    """A stored page as shown under an EXIF orientation (the rows as lists)."""
    if orientation in (5, 6, 7, 8):
        rows = [list(column) for column in zip(*rows)]  # transposed: orientation 5
        rows = {5: rows, 6: [r[::-1] for r in rows], 7: [r[::-1] for r in rows[::-1]],
                8: rows[::-1]}[orientation]
        return rows
    return {1: rows, 2: [r[::-1] for r in rows], 3: [r[::-1] for r in rows[::-1]],
            4: rows[::-1]}[orientation]


def asymmetric(x, y):
    """A pattern no turn or flip maps onto itself: an L of black in the top-left part."""
    return (x < 3 and y < 7) or (y < 2 and x < 6)


# --- Writers for what Pillow can't write, or writes its own way: PNG of any kind, with the
# filter chosen per row and Adam7 interlacing; uncompressed TIFF pages of any sample kind.

def png_chunk(kind, body):
    return (struct.pack(">I", len(body)) + kind + body
            + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))


def png_filter(row, previous, bpp, kind):
    out = bytearray([kind])
    for i, value in enumerate(row):
        a = row[i - bpp] if i >= bpp else 0
        b = previous[i]
        c = previous[i - bpp] if i >= bpp else 0
        if kind == 0:
            predictor = 0
        elif kind == 1:
            predictor = a
        elif kind == 2:
            predictor = b
        elif kind == 3:
            predictor = (a + b) // 2
        else:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            predictor = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
        out.append((value - predictor) & 0xFF)
    return bytes(out)


def png_rows(rows, depth, channels):
    """Each row of sample tuples as bytes (1-, 2- and 4-bit rows packed, most significant
    bits first)."""
    packed = []
    for row in rows:
        if depth < 8:
            bits = "".join(format(sample[0], f"0{depth}b") for sample in row)
            bits = bits.ljust((len(bits) + 7) // 8 * 8, "0")
            packed.append(int(bits, 2).to_bytes(len(bits) // 8, "big") if bits else b"")
        else:
            code = ">" + ("B" if depth == 8 else "H") * channels
            packed.append(b"".join(struct.pack(code, *sample) for sample in row))
    return packed


ADAM7 = ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
         (0, 1, 1, 2))


def png_filtered(rows, colour, depth, interlace=False):
    """The rows as PNG's filtered stream, before compression: every filter type in turn,
    row by row, each Adam7 pass of its own for an interlaced picture."""
    channels = {0: 1, 2: 3, 4: 2, 6: 4, 3: 1}[colour]
    bpp = max(1, depth * channels // 8)
    passes = [rows]
    if interlace:
        passes = [[row[x0::dx] for row in rows[y0::dy]] for x0, y0, dx, dy in ADAM7]
    raw = bytearray()
    kind = 0
    for image in passes:
        image = [row for row in image if row]
        packed = png_rows(image, depth, channels)
        previous = bytes(len(packed[0])) if packed else b""
        for row in packed:
            raw += png_filter(row, previous, bpp, kind)
            kind = (kind + 1) % 5
            previous = row
    return bytes(raw)


def png_any(path, rows, colour, depth, interlace=False, extra=b"", keep_rows=None):
    """A PNG of `rows` (top first, each a list of sample tuples), every filter type used in
    turn, row by row; `keep_rows`: the stream ends, cleanly, after that many rows."""
    raw = png_filtered(rows, colour, depth, interlace)
    if keep_rows is not None:
        raw = raw[: keep_rows * (len(raw) // len(rows))]
    header = struct.pack(">IIBBBBB", len(rows[0]), len(rows), depth, colour, 0, 0,
                         1 if interlace else 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + extra
                + png_chunk(b"IDAT", zlib.compress(bytes(raw))) + png_chunk(b"IEND", b""))


def png_claiming(path, width, height, rows_held):
    """An 8-bit grey PNG that claims width x height and holds `rows_held` white rows, in a
    stream that ends cleanly."""
    raw = (b"\x00" + b"\xff" * width) * rows_held
    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header)
                + png_chunk(b"IDAT", zlib.compress(raw, 9)) + png_chunk(b"IEND", b""))


def png_frame_data(rows, colour, depth, interlace=False):
    """A frame's rows filtered and compressed, as its IDAT or fdAT chunks hold them."""
    return zlib.compress(png_filtered(rows, colour, depth, interlace))


def apng_any(path, size, colour, frames, depth=8, extra=b"", default=None, claimed=None,
             numbers=None, interlace=False):
    """An animated PNG written chunk by chunk. Each frame a dict: its rectangle `at`
    (x, y, w, h), its `rows` of sample tuples, `dispose` and `blend` (0 when left out), its
    data in `pieces` fdAT chunks (1); or `fcTL`/`fdAT` of its own bytes in place of those
    chunks. `default`: the rows of a default image that is not a frame (else the first
    frame is the IDAT's); `claimed`: acTL's frame count; `numbers`: the sequence numbers, in
    place of 0, 1, 2, ..."""
    number = iter(numbers if numbers is not None else range(1 << 20))
    header = struct.pack(">IIBBBBB", size[0], size[1], depth, colour, 0, 0, int(interlace))
    actl = struct.pack(">II", len(frames) if claimed is None else claimed, 0)
    body = [png_chunk(b"IHDR", header), extra, png_chunk(b"acTL", actl)]
    if default is not None:
        body.append(png_chunk(b"IDAT", png_frame_data(default, colour, depth, interlace)))
    for index, frame in enumerate(frames):
        x, y, w, h = frame.get("at", (0, 0) + tuple(size))
        fctl = frame.get("fcTL", struct.pack(">5I2H2B", next(number), w, h, x, y, 1, 10,
                                             frame.get("dispose", 0), frame.get("blend", 0)))
        body.append(png_chunk(b"fcTL", fctl))
        data = png_frame_data(frame["rows"], colour, depth, interlace) if "rows" in frame \
            else b""
        if default is None and index == 0:
            body.append(png_chunk(b"IDAT", data))
        elif "fdAT" in frame:
            body.append(frame["fdAT"])
        elif data:
            step = -(-len(data) // frame.get("pieces", 1))
            body += [png_chunk(b"fdAT", struct.pack(">I", next(number)) + data[at:at + step])
                     for at in range(0, len(data), step)]
    with open(path, "wb") as f:
        f.write(PNG_SIGNATURE + b"".join(body) + png_chunk(b"IEND", b""))


PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def drawn_over(source, destination):
    """RGBA `source` over `destination` as the APNG format defines it (the PNG book's
    compositing of a non-opaque background), each sample rounded half up from exact
    fractions."""
    a_s, a_d = Fraction(source[3], 255), Fraction(destination[3], 255)
    alpha = a_s + a_d * (1 - a_s)

    def rounded(value):
        return math.floor(value + Fraction(1, 2))

    colours = [rounded((source[c] * a_s + destination[c] * a_d * (1 - a_s)) / alpha)
               if alpha else 0 for c in range(3)]
    return tuple(colours) + (rounded(alpha * 255),)


def apng_pages(size, frames, default=None):
    """Each page an animated PNG shows, as RGBA rows: the default image (if it is not a
    frame), then each frame composited onto a canvas of transparent black."""
    width, height = size
    canvas = [[(0, 0, 0, 0)] * width for _ in range(height)]
    pages = [] if default is None else [default]
    for index, frame in enumerate(frames):
        x0, y0, w, h = frame.get("at", (0, 0, width, height))
        before = [row[:] for row in canvas]
        for y in range(h):
            for x in range(w):
                pixel = frame["rgba"][y][x]
                under = canvas[y0 + y][x0 + x]
                canvas[y0 + y][x0 + x] = drawn_over(pixel, under) if frame.get("blend") else pixel
        pages.append([row[:] for row in canvas])
        dispose = frame.get("dispose", 0)
        for y in range(y0, y0 + h):
            for x in range(x0, x0 + w):
                if dispose == 1 or (dispose == 2 and index == 0):
                    canvas[y][x] = (0, 0, 0, 0)
                elif dispose == 2:
                    canvas[y][x] = before[y][x]
    return pages


def rgba_black(rows):
    return [[black_by_rule(luma(*p[:3]), 255, p[3]) for p in row] for row in rows]


def tiff_pages(path, pages):
    """An uncompressed little-endian TIFF; each page a dict of width, height, bits (per
    sample), samples, photometric, format (SampleFormat), data, and extra tags."""
    out = bytearray(b"II*\x00\x00\x00\x00\x00")
    link = 4
    for page in pages:
        data_at = len(out)
        out += page["data"]
        if len(out) % 2:
            out += b"\x00"
        samples = page.get("samples", 1)
        bits_at = len(out)
        out += struct.pack("<" + "H" * samples, *[page["bits"]] * samples) + b"\x00\x00"
        format_at = len(out)
        out += struct.pack("<" + "H" * samples, *[page.get("format", 1)] * samples) + b"\x00\x00"

        def values(offset, inline):
            return offset if samples > 2 else inline

        entries = [(256, 4, 1, page["width"]), (257, 4, 1, page["height"]),
                   (258, 3, samples, values(bits_at, page["bits"])),
                   (259, 3, 1, 1), (262, 3, 1, page["photometric"]), (273, 4, 1, data_at),
                   (277, 3, 1, samples), (278, 4, 1, page["height"]),
                   (279, 4, 1, len(page["data"]))]
        tags = page.get("tags", {})  # each in place of the entry of its tag, if any
        entries = [entry for entry in entries if entry[0] not in tags]
        entries += [(tag, 3, 1, value) for tag, value in tags.items()]
        entries += page.get("raw", [])  # (tag, type, count, value or offset), as given
        entries.append((339, 3, samples, values(format_at, page.get("format", 1))))
        ifd_at = len(out)
        struct.pack_into("<I", out, link, ifd_at)
        out += struct.pack("<H", len(entries))
        for tag, kind, count_, value in sorted(entries):
            if kind == 3 and count_ <= 2 and not (samples > 2 and tag in (258, 339)):
                inline = struct.pack("<HH", value, value if count_ == 2 else 0)
            else:
                inline = struct.pack("<I", value)
            out += struct.pack("<HHI", tag, kind, count_) + inline
        link = len(out)
        out += b"\x00\x00\x00\x00"
    with open(path, "wb") as f:
        f.write(bytes(out))


def patched(path, offset, value, code="<I"):
    """The file at `path` with `value` packed at `offset` (a negative one from its end)."""
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        struct.pack_into(code, data, offset % len(data), value)
        f.seek(0)
        f.write(data)


# --- Hostile files: each case writes one that lies about itself in `folder` and gives its
# name and the refusal's words, or None where it is a picture to convert. No converter may
# crash, hang, hold what the file claims, or leave a file.

def grey_page(width=4, height=2):
    return dict(width=width, height=height, bits=8, photometric=1, data=bytes(width * height))


def tiff_looping_back(folder):
    path = os.path.join(folder, "loop.tif")
    tiff_pages(path, [grey_page(), grey_page()])
    with open(path, "rb") as f:
        first = struct.unpack("<I", f.read(8)[4:])[0]
    patched(path, -4, first)  # the last page's next page: the first
    return "loop.tif", "its chain of pages loops back to a page before (a damaged TIFF)"


def tiff_pointing_past_its_end(folder):
    path = os.path.join(folder, "cut.tif")
    tiff_pages(path, [grey_page()])
    patched(path, -4, os.path.getsize(path) + 1000)
    return "cut.tif", "its page 2 is past the end of the file (a truncated TIFF?)"


def tiff_claiming_a_4_gib_profile(folder):
    # ICC profile (34675, UNDEFINED) of 0xFFFFFFF0 bytes in a 150-byte file: no profile.
    page = dict(grey_page(), raw=[(34675, 7, 0xFFFFFFF0, 8)])
    tiff_pages(os.path.join(folder, "icc.tif"), [page])
    return "icc.tif", None


def png_ending_in_a_claim(path, head):
    """A 2 x 1 grey PNG whose IEND is replaced by a chunk of 0x7FFFFFF0 bytes that begins
    with `head` (its type, then a few bytes), in a file of a few dozen."""
    png_any(path, [[(0,), (255,)]], 0, 8)
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(data[:-12] + struct.pack(">I", 0x7FFFFFF0) + head)


def png_chunk_claiming_2_gib(folder):
    # An eXIf chunk of 0x7FFFFFF0 bytes, after the data.
    png_ending_in_a_claim(os.path.join(folder, "exif.png"), b"eXIfMM\0*")
    return "exif.png", "its chunk eXIf runs past the end of the file (a truncated PNG?)"


def png_chunk_of_no_type(folder):
    # A chunk whose type bytes hold a line break (a PNG signature read one chunk too late):
    # named by their value, so that the refusal is one line.
    png_ending_in_a_claim(os.path.join(folder, "type.png"), b"NG\r\n\x1a\n")
    return "type.png", "its chunk 0x4E470D0A runs past the end of the file (a truncated PNG?)"


def png_header_with_a_wrong_crc(folder):
    path = os.path.join(folder, "crc.png")
    png_any(path, [[(0,), (255,)]], 0, 8)
    patched(path, 29, 0x12345678, ">I")  # IHDR's CRC
    return "crc.png", "its chunk IHDR has a wrong CRC (a damaged PNG)"


def png_text_with_a_wrong_crc(folder):
    path = os.path.join(folder, "text.png")
    text = png_chunk(b"tEXt", b"Comment\0scanned")
    png_any(path, [[(0,), (255,)]], 0, 8, extra=text[:-4] + b"\0\0\0\0")
    return "text.png", "its chunk tEXt has a wrong CRC (a damaged PNG)"


def png_palette_index_past_its_entries(depth, entries, largest):
    def case(folder):
        # A pixel that uses an index past PLTE's entries: an error by the format's own
        # definition, which decoders each fill their own way (black, white).
        name = f"palette{depth}.png"
        palette = png_chunk(b"PLTE", bytes([40, 40, 40] * entries))
        row = [(0,), (largest,), (0,)] + [(entries - 1,)] * 4
        png_any(os.path.join(folder, name), [row, row[::-1]], 3, depth, extra=palette)
        return name, (f"its pixels use palette index {largest}, past the {entries} entries "
                      "of its palette (a damaged PNG)")
    case.__name__ = f"png_palette{depth}_index_past_its_entries"
    return case


def gif_any(path, screen, palette, background, frames):
    """A GIF written field by field: a global palette of `palette`'s RGB triples (padded to
    a power of two), and each frame a dict of its rectangle (x, y, w, h), its palette
    indices `px` row by row, and its graphic control's `disposal` and transparency `t`."""
    bits = max(1, (len(palette) // 3 - 1).bit_length())
    table = bytes(palette) + bytes(3 * 2 ** bits - len(palette))
    data = b"GIF89a" + struct.pack("<HHBBB", *screen, 0x80 | (bits - 1), background, 0) + table
    for frame in frames:
        flags = frame.get("disposal", 0) << 2 | ("t" in frame)
        data += b"\x21\xf9\x04" + struct.pack("<BHBB", flags, 10, frame.get("t", 0), 0)
        data += b"," + struct.pack("<HHHHB", frame["x"], frame["y"], frame["w"], frame["h"], 0)
        data += gif_lzw(frame["px"], max(2, bits))
    with open(path, "wb") as f:
        f.write(data + b";")


def gif_lzw(indices, code_size):
    """LZW data of fixed-width codes: a clear code before the table could grow wider."""
    clear = 1 << code_size
    run = clear - 2
    codes = []
    for at in range(0, len(indices), run):
        codes += [clear] + list(indices[at:at + run])
    codes.append(clear + 1)
    value = sum(code << (k * (code_size + 1)) for k, code in enumerate(codes))
    packed = value.to_bytes((len(codes) * (code_size + 1) + 7) // 8, "little")
    blocks = b"".join(bytes([len(packed[k:k + 255])]) + packed[k:k + 255]
                      for k in range(0, len(packed), 255))
    return bytes([code_size]) + blocks + b"\0"


WHITE_BLACK = [255, 255, 255, 0, 0, 0]
WHOLE_FRAME = dict(x=0, y=0, w=4, h=4, px=[0, 1] * 8)


def gif_frames_drawn_apart(name, reason, frames):
    # Frames that Pillow's versions draw each their own way, or not at all: refused alike.
    def case(folder):
        gif_any(os.path.join(folder, name), (4, 4), WHITE_BLACK, 0, frames)
        return name, reason
    case.__name__ = "gif_" + name[:-4]
    return case


def gif_screen_beyond_32_bits(folder):
    # One 2 x 2 frame on a 32768 x 32768 screen: 4 GiB of RGBA, a size that wraps to 0 in
    # 32-bit arithmetic. Converted (a page of the screen's size), or refused for memory.
    page = Image.new("L", (2, 2), 0)
    path = os.path.join(folder, "screen.gif")
    page.save(path)
    patched(path, 6, 32768, "<H")
    patched(path, 8, 32768, "<H")
    return "screen.gif", None


def tiff_that_libtiff_complains_of(folder):
    # Deflate data cut short and a PlanarConfiguration of two values: libtiff writes its
    # complaint to descriptor 2 itself, and Pillow raises a bare error code.
    page = dict(grey_page(), data=zlib.compress(bytes(8))[:-3], tags={259: 8},
                raw=[(284, 3, 2, 1)])
    tiff_pages(os.path.join(folder, "libtiff.tif"), [page])
    return "libtiff.tif", "its data is damaged: Pillow's decoder failed with error -2"


def tiff_giving_a_tag_twice(folder):
    # Readers keep one entry or the other (Pillow the last before 13, libtiff the first).
    page = dict(grey_page(), raw=[(256, 4, 1, 8)])
    tiff_pages(os.path.join(folder, "twice.tif"), [page])
    return "twice.tif", "its page 1 gives tag 256 twice (a damaged TIFF)"


def tiff_of_strips_too_few(folder):
    # Nine rows of eight a strip need two strips, and one is given: Pillow decodes it and
    # leaves the last row black, libtiff ignores the strips and reads rows of its own.
    page = dict(width=2, height=9, bits=8, photometric=1, data=bytes(18), tags={278: 8})
    tiff_pages(os.path.join(folder, "strips.tif"), [page])
    return "strips.tif", "its page 1 gives 1 of the 2 strips its 9 rows need (a damaged TIFF)"


def tiff_of_51201_samples_a_pixel(folder):
    # Pillow logs an error on standard error before it refuses the file.
    page = dict(grey_page(), samples=51201)
    tiff_pages(os.path.join(folder, "samples.tif"), [page])
    return "samples.tif", "not a picture that Pillow can read"


def tiff_samples_not_read_whole(folder, name, **page):
    tiff_pages(os.path.join(folder, name), [dict(width=2, height=1, data=bytes(32), **page)])


def tiff_of_half_floats(folder):
    tiff_samples_not_read_whole(folder, "half.tif", bits=16, photometric=1, format=3)
    return "half.tif", "16-bit floating-point samples, which not every Pillow reads (9.x does not)"


def tiff_of_16_bit_cmyk(folder):
    tiff_samples_not_read_whole(folder, "cmyk16.tif", bits=16, samples=4, photometric=5)
    return "cmyk16.tif", "16-bit CMYK samples, which Pillow reads only at 8 bits"


def tiff_of_16_bit_associated_alpha(folder):
    tiff_samples_not_read_whole(folder, "assoc16.tif", bits=16, samples=4, photometric=2,
                                raw=[(338, 3, 1, 1)])
    return "assoc16.tif", ("16-bit associated (premultiplied) alpha, which Pillow reads only "
                           "at 8 bits")


GREY_4X4 = [[(0,), (255,)] * 2] * 4


def apng_damaged(name, reason, frames, **options):
    # An animation that readers would draw each their own way, or not at all: refused by
    # both converters alike, before any page is written.
    def case(folder):
        apng_any(os.path.join(folder, name), options.pop("size", (4, 4)),
                 options.pop("colour", 0), frames, **options)
        return name, reason
    case.__name__ = "apng_" + name[:-4]
    return case


def apng_frame(at, rows=None, **fields):
    return dict(at=at, rows=rows if rows is not None else [[(0,)] * at[2]] * at[3], **fields)


def fctl_short(frame):
    return dict(frame, fcTL=struct.pack(">5I", 1, 2, 2, 0, 0))


def fdat_with_a_wrong_crc(frame):
    chunk = png_chunk(b"fdAT", struct.pack(">I", 2) + png_frame_data(frame["rows"], 0, 8))
    return dict(frame, fdAT=chunk[:-4] + bytes(4))


SECOND = apng_frame((1, 1, 2, 2))
APNG_CASES = [
    apng_damaged("numbers.png", "its animation's chunks are out of order (a damaged APNG)",
                 [dict(rows=GREY_4X4), SECOND], numbers=[0, 2, 3]),
    apng_damaged("claims.png", "its acTL chunk claims 3 frames, and it has 2 (a damaged APNG)",
                 [dict(rows=GREY_4X4), SECOND], claimed=3),
    apng_damaged("past.png", "its frame 2 reaches past its page (a damaged APNG)",
                 [dict(rows=GREY_4X4), apng_frame((3, 3, 2, 2))]),
    apng_damaged("no_width.png", "its frame 2 has no pixels (a damaged APNG)",
                 [dict(rows=GREY_4X4), dict(at=(1, 1, 0, 2))]),
    apng_damaged("first.png", "its first frame is not its whole page (a damaged APNG)",
                 [apng_frame((0, 0, 2, 2))]),
    apng_damaged("operation.png",
                 "its frame 2 has an unknown dispose or blend operation (a damaged APNG)",
                 [dict(rows=GREY_4X4), apng_frame((1, 1, 2, 2), dispose=3)]),
    apng_damaged("no_data.png", "its frame 2 has no pixel data (a damaged APNG)",
                 [dict(rows=GREY_4X4), dict(at=(1, 1, 2, 2))]),
    apng_damaged("short.png", "its chunk fcTL is too short (a damaged APNG)",
                 [dict(rows=GREY_4X4), fctl_short(SECOND)]),
    apng_damaged("crc.png", "its chunk fdAT has a wrong CRC (a damaged PNG)",
                 [dict(rows=GREY_4X4), fdat_with_a_wrong_crc(SECOND)]),
    apng_damaged("deep.png", "an animated PNG of 16-bit samples, whose frames this converter "
                             "does not composite",
                 [dict(rows=[[(0,), (65535,)] * 2] * 4), apng_frame((1, 1, 2, 2))], depth=16),
    apng_damaged("index.png", "its frame 2 uses palette index 7, past the 2 entries of its "
                              "palette (a damaged PNG)",
                 [dict(rows=[[(0,), (1,)] * 2] * 4),
                  apng_frame((0, 0, 2, 2), [[(1,), (7,)]] * 2)],
                 colour=3, extra=png_chunk(b"PLTE", bytes([0, 0, 0, 255, 255, 255]))),
    apng_damaged("held.png", "its frame 2's pixel data ends early: 11 bytes of it can't hold "
                             "the 12100 bytes of its rows (a truncated file?)",
                 [dict(rows=[[(0,)] * 120] * 100), dict(fdAT=png_chunk(
                     b"fdAT", struct.pack(">I", 2) + zlib.compress(bytes(10))))],
                 size=(120, 100))]


HOSTILE_CASES = [tiff_of_half_floats, tiff_of_16_bit_cmyk, tiff_of_16_bit_associated_alpha,
                 tiff_looping_back, tiff_pointing_past_its_end, tiff_claiming_a_4_gib_profile,
                 png_chunk_claiming_2_gib, png_chunk_of_no_type, png_header_with_a_wrong_crc,
                 png_text_with_a_wrong_crc,
                 tiff_that_libtiff_complains_of, tiff_of_51201_samples_a_pixel,
                 tiff_giving_a_tag_twice, tiff_of_strips_too_few,
                 png_palette_index_past_its_entries(1, 1, 1),
                 png_palette_index_past_its_entries(4, 3, 9),
                 png_palette_index_past_its_entries(8, 2, 200),
                 gif_frames_drawn_apart("empty.gif", "its frame 1 has no pixels (a damaged GIF)",
                                        [dict(x=0, y=0, w=0, h=0, px=[])]),
                 gif_frames_drawn_apart("no_width.gif", "its frame 1 has no pixels (a damaged GIF)",
                                        [dict(x=1, y=1, w=0, h=3, px=[])]),
                 gif_frames_drawn_apart("empty_second.gif",
                                        "its frame 2 has no pixels (a damaged GIF)",
                                        [WHOLE_FRAME, dict(x=1, y=1, w=0, h=0, px=[])]),
                 gif_frames_drawn_apart("past_page.gif",
                                        "its frame 2 reaches past its page (a damaged GIF)",
                                        [WHOLE_FRAME, dict(x=2, y=2, w=4, h=4, px=[1] * 16)])
                 ] + APNG_CASES
# Refused in the words of the decoder that reads them: bwtally-tobmp.exe refuses them in
# Windows' words.
DECODERS_WORDS = [tiff_that_libtiff_complains_of, tiff_of_51201_samples_a_pixel]
LARGE_HOSTILE_CASES = [gif_screen_beyond_32_bits]


# --- The exact table: each case makes a picture in `folder` and gives its file name and,
# for each output, its name, the pixels it must hold (top row first, True for black) and
# its resolution in pixels per metre.

def half_luma_colours():
    """Every RGB colour whose Rec.601 luma is exactly 127.5 (L = 127500), with those one
    step below (black) and above (white), and (2, 209, 37), which Pillow's fixed point
    calls white though its luma is 127.499."""
    exact, near = [], []
    for r in range(256):
        for g in range(256):
            rest = 127500 - 299 * r - 587 * g
            if rest >= 0 and rest % 114 == 0 and rest // 114 < 256:
                exact.append((r, g, rest // 114))
            for step in (-1, 1):
                target = 127500 + step - 299 * r - 587 * g
                if target >= 0 and target % 114 == 0 and target // 114 < 256 and len(near) < 60:
                    near.append((r, g, target // 114))
    return exact + near + [(2, 209, 37), (255, 60, 200), (0, 180, 0)]


def exact_half(folder):
    colours_ = half_luma_colours()
    width = 32
    colours_ += [(255, 255, 255)] * (-len(colours_) % width)
    rows = [colours_[y:y + width] for y in range(0, len(colours_), width)]
    png_any(os.path.join(folder, "half.png"), rows, 2, 8)
    expected = [[black_by_rule(luma(*c), 255) for c in row] for row in rows]
    return "half.png", [("half.bmp", expected, (0, 0))]


def every_grey_alpha_pair(folder):
    rows = [[(g, a) for g in range(256)] for a in range(256)]
    png_any(os.path.join(folder, "la.png"), rows, 4, 8)
    expected = [[black_by_rule(1000 * g, 255, a) for g, a in row] for row in rows]
    return "la.png", [("la.bmp", expected, (0, 0))]


def rgba_near_half(folder):
    # Colours around the threshold under alphas around one half; RGBA is composited from
    # the exact luma, never from a grey already rounded to 8 bits.
    rows = []
    for a in (0, 1, 127, 128, 200, 254, 255):
        rows.append([(r, g, b, a) for r, g, b in half_luma_colours()[:40]]
                    + [(0, 0, 0, a), (40, 10, 90, a), (255, 0, 0, a), (0, 0, 255, a)])
    png_any(os.path.join(folder, "rgba.png"), rows, 6, 8)
    expected = [[black_by_rule(luma(r, g, b), 255, a) for r, g, b, a in row] for row in rows]
    return "rgba.png", [("rgba.bmp", expected, (0, 0))]


def rec601_not_709_pictures(folder):
    # Colours where Rec.601 and Rec.709 disagree, in an asymmetric page: RGB, RGBA and a
    # palette.
    pink, green = (255, 60, 200), (0, 180, 0)  # 601: white and black; 709: black and white
    rows = [[green if asymmetric(x, y) else pink for x in range(9)] for y in range(8)]
    expected = [[asymmetric(x, y) for x in range(9)] for y in range(8)]
    png_any(os.path.join(folder, "rgb.png"), rows, 2, 8)
    png_any(os.path.join(folder, "rgba8.png"), [[c + (255,) for c in row] for row in rows], 6, 8)
    palette = png_chunk(b"PLTE", bytes(pink + green))
    png_any(os.path.join(folder, "pal.png"), [[(1 if c == green else 0,) for c in row]
                                              for row in rows], 3, 8, extra=palette)
    return [("rgb.png", [("rgb.bmp", expected, (0, 0))]),
            ("rgba8.png", [("rgba8.bmp", expected, (0, 0))]),
            ("pal.png", [("pal.bmp", expected, (0, 0))])]


def palette_partial_alpha(folder):
    # Entries: black opaque, black at alpha 128 (black), black at 127 (white), grey 100
    # at 200, red at 60; tRNS gives the first four alphas, the last is opaque.
    entries = [(0, 0, 0), (0, 0, 0), (0, 0, 0), (100, 100, 100), (255, 0, 0)]
    alphas = [255, 128, 127, 200]
    extra = png_chunk(b"PLTE", bytes(sum(entries, ()))) + png_chunk(b"tRNS", bytes(alphas))
    rows = [[((x + y) % 5,) for x in range(11)] for y in range(3)]
    png_any(os.path.join(folder, "palpha.png"), rows, 3, 8, extra=extra)
    alpha = alphas + [255]
    expected = [[black_by_rule(luma(*entries[i]), 255, alpha[i]) for (i,) in row] for row in rows]
    return "palpha.png", [("palpha.bmp", expected, (0, 0))]


def transparent_colours(folder):
    # PNG's tRNS on a colour, at 1, 8 and 16 bits, grey and RGB: that colour shows white.
    cases = []
    one = [[((x + y) % 2,) for x in range(10)] for y in range(3)]
    png_any(os.path.join(folder, "t1.png"), one, 0, 1, extra=png_chunk(b"tRNS", b"\x00\x00"))
    cases.append(("t1.png", [("t1.bmp", grid(10, 3, lambda x, y: False), (0, 0))]))
    grey = [[(v,) for v in (0, 50, 127, 128, 255, 50)]]
    png_any(os.path.join(folder, "t8.png"), grey, 0, 8, extra=png_chunk(b"tRNS", b"\x00\x32"))
    cases.append(("t8.png", [("t8.bmp", [[True, False, True, False, False, False]], (0, 0))]))
    grey16 = [[(v,) for v in (1000, 20000, 32767, 32768, 65535, 20000, 0)]]
    png_any(os.path.join(folder, "t16.png"), grey16, 0, 16,
            extra=png_chunk(b"tRNS", struct.pack(">H", 20000)))
    cases.append(("t16.png", [("t16.bmp", [[True, False, True, False, False, False, True]],
                                (0, 0))]))
    rgb = [[(0, 0, 0), (10, 20, 30), (10, 20, 31), (255, 255, 255)]]
    png_any(os.path.join(folder, "trgb.png"), rgb, 2, 8,
            extra=png_chunk(b"tRNS", struct.pack(">HHH", 10, 20, 30)))
    cases.append(("trgb.png", [("trgb.bmp", [[True, False, True, False]], (0, 0))]))
    rgb16 = [[(0, 0, 0), (1000, 2000, 3000), (1000, 2000, 3001), (0x7F00, 0x8010, 0x8000)]]
    png_any(os.path.join(folder, "trgb16.png"), rgb16, 2, 16,
            extra=png_chunk(b"tRNS", struct.pack(">HHH", 1000, 2000, 3000)))
    cases.append(("trgb16.png", [("trgb16.bmp", [[True, False, True, True]], (0, 0))]))
    return cases


def colour16_values():
    # Around the 16-bit threshold (L = 32767500), where 8 bits can't tell them apart.
    values = [(0x7F00, 0x8010, 0x8000), (0x8000, 0x8000, 0x7FFF), (0x7FFF, 0x7FFF, 0x8000),
              (32767, 32768, 32768), (65535, 0, 65535), (0, 65535, 0), (0, 0, 0),
              (65535, 65535, 65535), (21000, 40000, 30000), (40000, 30000, 21000)]
    return [[values[(x + 3 * y) % len(values)] for x in range(13)] for y in range(11)]


def colour16_pngs(folder):
    rows = colour16_values()
    expected = [[black_by_rule(luma(*c), 65535) for c in row] for row in rows]
    cases = []
    for name, interlace in (("rgb16.png", False), ("rgb16i.png", True)):
        png_any(os.path.join(folder, name), rows, 2, 16, interlace=interlace)
        cases.append((name, [(name[:-4] + ".bmp", expected, (0, 0))]))
    alphas = (0, 1, 32767, 32768, 40000, 65534, 65535)
    rgba = [[c + (alphas[(x + y) % len(alphas)],) for x, c in enumerate(row)]
            for y, row in enumerate(rows)]
    png_any(os.path.join(folder, "rgba16.png"), rgba, 6, 16, interlace=True)
    cases.append(("rgba16.png", [("rgba16.bmp", [[black_by_rule(luma(*p[:3]), 65535, p[3])
                                                  for p in row] for row in rgba], (0, 0))]))
    la = [[(g, a) for g in (0, 1000, 32767, 32768, 50000, 65535)]
          for a in (0, 1, 32767, 32768, 32769, 65534, 65535)]
    png_any(os.path.join(folder, "la16.png"), la, 4, 16)
    cases.append(("la16.png", [("la16.bmp", [[black_by_rule(1000 * g, 65535, a) for g, a in row]
                                             for row in la], (0, 0))]))
    return cases


def tiff_samples(folder):
    cases = []
    rows = colour16_values()
    data = b"".join(struct.pack("<HHH", *c) for row in rows for c in row)
    tiff_pages(os.path.join(folder, "rgb16.tif"), [dict(width=13, height=11, bits=16,
                                                       samples=3, photometric=2, data=data)])
    cases.append(("rgb16.tif", [("rgb16.bmp", [[black_by_rule(luma(*c), 65535) for c in row]
                                               for row in rows], (0, 0))]))
    # The same samples deflated, which Pillow reads through libtiff, in another raw mode.
    tiff_pages(os.path.join(folder, "rgb16z.tif"), [dict(width=13, height=11, bits=16, samples=3,
                                                        photometric=2, data=zlib.compress(data),
                                                        tags={259: 8})])
    cases.append(("rgb16z.tif", [("rgb16z.bmp", cases[-1][1][0][1], (0, 0))]))
    # 16-bit grey stored white-is-zero (PhotometricInterpretation 0), plain and deflated.
    greys = [0, 1, 32766, 32767, 32768, 32769, 65534, 65535]
    grey_data = struct.pack("<8H", *greys)
    for name, page in (("white16.tif", {}), ("white16z.tif", {"tags": {259: 8}})):
        stored = zlib.compress(grey_data) if page else grey_data
        tiff_pages(os.path.join(folder, name),
                   [dict(width=8, height=1, bits=16, photometric=0, data=stored, **page)])
        cases.append((name, [(name[:-4] + ".bmp", [[2 * (65535 - v) < 65535 for v in greys]],
                              (0, 0))]))
    values = [0, 32768, 2 ** 23, 2 ** 24, 2 ** 31 - 1, 2 ** 31, 2 ** 32 - 1, 1]
    tiff_pages(os.path.join(folder, "int32.tif"),
               [dict(width=8, height=1, bits=32, photometric=1,
                     data=struct.pack("<8I", *values))])
    cases.append(("int32.tif", [("int32.bmp", [[2 * v < 2 ** 32 - 1 for v in values]],
                                 (0, 0))]))
    floats = [0.0, 0.49, 0.4999, 0.5, 1.0, float("nan"), -1.0, 2.0]
    tiff_pages(os.path.join(folder, "nan.tif"),
               [dict(width=8, height=1, bits=32, photometric=1, format=3,
                     data=struct.pack("<8f", *floats))])
    cases.append(("nan.tif", [("nan.bmp", [[v < 0.5 for v in floats]], (0, 0))]))
    cmyk = [(0, 0, 0, 0), (0, 0, 0, 255), (100, 50, 0, 100), (0, 0, 0, 128), (0, 0, 0, 127),
            (255, 0, 0, 0), (0, 255, 0, 0), (30, 0, 200, 40)]
    tiff_pages(os.path.join(folder, "cmyk.tif"),
               [dict(width=8, height=1, bits=8, samples=4, photometric=5,
                     data=bytes(sum(cmyk, ())))])

    def plain(c, k):
        return ((255 - c) * (255 - k) * 2 + 255) // 510  # rounded to the nearest

    cases.append(("cmyk.tif", [("cmyk.bmp", [[black_by_rule(luma(plain(c, k), plain(m, k),
                                                                 plain(y, k)), 255)
                                              for c, m, y, k in cmyk]], (0, 0))]))
    return cases + cmyk_through_profile(folder)


def cmyk_through_profile(folder):
    # CMYK with an embedded ICC profile, through Little CMS into sRGB, on colours where the
    # profile and the plain formula disagree at the threshold.
    profile = cmyk_profile()
    if profile is None:
        return []
    from PIL import ImageCms

    with open(profile, "rb") as f:
        icc = f.read()
    page = Image.new("CMYK", (16, 8))
    page.putdata([(16 * x, 8 * y, 100 - 6 * x, 30 + 5 * y) for y in range(8) for x in range(16)])
    page.save(os.path.join(folder, "icc.tif"), icc_profile=icc)
    transform = ImageCms.buildTransform(ImageCms.ImageCmsProfile(io.BytesIO(icc)),
                                        ImageCms.createProfile("sRGB"), "CMYK", "RGB")
    shown = ImageCms.applyTransform(page, transform)
    expected = grid(16, 8, lambda x, y: black_by_rule(luma(*shown.getpixel((x, y))), 255))
    formula = grid(16, 8, lambda x, y: black_by_rule(luma(*page.convert("RGB").getpixel((x, y))),
                                                     255))
    assert expected != formula, "the profile and the formula agree: no test of the profile"
    return [("icc.tif", [("icc.bmp", expected, (0, 0))])]


def oriented_tiffs(folder):
    # Stored 9 x 8, tagged 6 (turn a quarter clockwise): shown 8 x 9, turned once, whether
    # Pillow turns it while decoding (uncompressed) or not (deflate), and its resolution
    # swapped with it.
    stored = grid(9, 8, asymmetric)
    page = Image.new("L", (9, 8), 255)
    page.putdata([0 if black else 255 for row in stored for black in row])
    cases = []
    for name, compression in (("turned.tif", "raw"), ("turnedz.tif", "tiff_deflate")):
        page.save(os.path.join(folder, name), compression=compression, dpi=(100, 200),
                  tiffinfo={274: 6})
        cases.append((name, [(name[:-4] + ".bmp", turned(stored, 6), (7874, 3937))]))
    return cases


def oriented_jpegs(folder):
    # 6 and 8 turn opposite ways; each on its own asymmetric page, blocks of 8 x 8 pixels
    # so that JPEG keeps them black and white.
    stored = grid(9, 8, asymmetric)
    page = Image.new("L", (72, 64), 255)
    page.putdata([0 if stored[y // 8][x // 8] else 255 for y in range(64) for x in range(72)])
    cases = []
    for orientation in (3, 6, 8):
        name = f"photo{orientation}.jpg"
        exif = page.getexif()
        exif[0x0112] = orientation
        page.save(os.path.join(folder, name), quality=100, exif=exif, dpi=(100, 300))
        big = [[stored[y // 8][x // 8] for x in range(72)] for y in range(64)]
        resolution = (11811, 3937) if orientation >= 5 else (3937, 11811)
        cases.append((name, [(name[:-4] + ".bmp", turned(big, orientation), resolution)]))
    return cases


def uncompressed_pages(folder):
    # Pillow's save_all writes uncompressed pages by default, as tiffcp and Ghostscript do.
    shapes = [grid(9, 8, asymmetric), grid(5, 3, lambda x, y: x == y), grid(4, 4, lambda x, y: True)]
    pages = []
    for rows in shapes:
        page = Image.new("L", (len(rows[0]), len(rows)), 255)
        page.putdata([0 if black else 255 for row in rows for black in row])
        pages.append(page)
    pages[0].save(os.path.join(folder, "pages.tif"), save_all=True, append_images=pages[1:])
    return "pages.tif", [(f"pages-{n}.bmp", rows, (0, 0)) for n, rows in enumerate(shapes, 1)]


def camera_mpo(folder):
    # A camera's JPEG with a Multi-Picture index and a second, smaller picture: one photo.
    stored = grid(9, 8, asymmetric)
    page = Image.new("L", (72, 64), 255)
    page.putdata([0 if stored[y // 8][x // 8] else 255 for y in range(64) for x in range(72)])
    small = Image.new("L", (16, 16), 0)
    page.save(os.path.join(folder, "camera.jpg"), format="MPO", save_all=True,
              append_images=[small], quality=100)
    big = [[stored[y // 8][x // 8] for x in range(72)] for y in range(64)]
    return "camera.jpg", [("camera.bmp", big, (0, 0))]


def transparent_webp_frames(folder):
    # Two frames on a transparent canvas: as shown, a black square on white each time.
    frames = []
    for offset in (0, 5):
        frame = Image.new("RGBA", (20, 10), (0, 0, 0, 0))
        ImageDraw.Draw(frame).rectangle((offset, 2, offset + 3, 5), fill=(0, 0, 0, 255))
        frames.append(frame)
    try:
        frames[0].save(os.path.join(folder, "anim.webp"), save_all=True,
                       append_images=frames[1:], lossless=True, duration=100)
    except (OSError, KeyError, ValueError):
        return []  # a Pillow without WebP
    return [("anim.webp", [(f"anim-{n}.bmp", grid(20, 10, lambda x, y, o=offset:
                                                     o <= x <= o + 3 and 2 <= y <= 5), (0, 0))
                           for n, offset in enumerate((0, 5), 1)])]


def one_bit_kept(folder):
    # An asymmetric 1-bit page whose width is not a multiple of 32: rows padded.
    rows = grid(37, 5, lambda x, y: (x * 7 + y * 3) % 5 == 0 or asymmetric(x, y))
    page = Image.new("1", (37, 5), 1)
    page.putdata([0 if black else 1 for row in rows for black in row])
    page.save(os.path.join(folder, "bits.png"), dpi=(300, 300))
    return "bits.png", [("bits.bmp", rows, (11811, 11811))]


def icon_of_two_largest_entries(folder):
    # A 32 x 32 entry of 8 bits, then two of 32 bits (the first asymmetric, the second
    # dark), then a 16 x 16 one: the picture is the largest, then the deepest, then the
    # first of those alike (Pillow 9 showed the last, Pillow 10 on the shallowest).
    rows = grid(32, 32, asymmetric)
    marked = Image.new("RGBA", (32, 32), (255, 255, 255, 255))
    marked.putdata([(0, 0, 0, 255) if black else (255, 255, 255, 255)
                    for row in rows for black in row])
    entries = [Image.new("RGBA", (32, 32), (0, 0, 0, 255)), marked,
               Image.new("RGBA", (32, 32), (0, 0, 0, 255)),
               Image.new("RGBA", (16, 16), (0, 0, 0, 255))]
    depths = [8, 32, 32, 32]
    pictures = []
    for entry in entries:
        data = io.BytesIO()
        entry.save(data, "PNG")
        pictures.append(data.getvalue())
    directory = struct.pack("<HHH", 0, 1, len(entries))
    offset = 6 + 16 * len(entries)
    for entry, data, depth in zip(entries, pictures, depths):
        # (PNG entries: the directory's depth is what tells them apart.)
        directory += struct.pack("<BBBBHHII", entry.width % 256, entry.height % 256, 0, 0, 1,
                                 depth, len(data), offset)
        offset += len(data)
    with open(os.path.join(folder, "icon.ico"), "wb") as f:
        f.write(directory + b"".join(pictures))
    return "icon.ico", [("icon.bmp", rows, (0, 0))]


def gif_pages_past_the_screen_and_palette(folder):
    # A first frame reaching past the 4 x 4 screen makes the page 6 x 6 (index 0 around
    # it). A background index past a two-colour palette (255, 9): the first frame put back
    # to it is black (Pillow before 10.2 showed a grey ramp there, 255 white), a later one to
    # the palette's first colour (Pillow before 10.2 failed on it).
    white, black = False, True
    gif_any(os.path.join(folder, "grown.gif"), (4, 4), WHITE_BLACK, 0,
            [dict(x=2, y=2, w=4, h=4, px=[1] * 16)])
    grown = [[white] * 6] * 2 + [[white] * 2 + [black] * 4] * 4
    gif_any(os.path.join(folder, "first.gif"), (4, 4), WHITE_BLACK, 255,
            [dict(x=1, y=1, w=2, h=2, px=[0] * 4, disposal=2), dict(x=0, y=0, w=1, h=1, px=[1])])
    first_put_back = [[black, white, white, white], [white, black, black, white],
                      [white, black, black, white], [white] * 4]
    gif_any(os.path.join(folder, "later.gif"), (4, 4), WHITE_BLACK, 9,
            [dict(x=0, y=0, w=4, h=4, px=[0] * 16),
             dict(x=1, y=1, w=2, h=2, px=[1] * 4, disposal=2), dict(x=0, y=0, w=1, h=1, px=[1])])
    centre = [[white] * 4, [white, black, black, white], [white, black, black, white],
              [white] * 4]
    later_put_back = [[black] + [white] * 3] + [[white] * 4] * 3
    return [("grown.gif", [("grown.bmp", grown, (0, 0))]),
            ("first.gif", [("first-1.bmp", [[white] * 4] * 4, (0, 0)),
                           ("first-2.bmp", first_put_back, (0, 0))]),
            ("later.gif", [("later-1.bmp", [[white] * 4] * 4, (0, 0)),
                           ("later-2.bmp", centre, (0, 0)),
                           ("later-3.bmp", later_put_back, (0, 0))])]


def apng_written_and_composited(folder, name, size, colour, frames, to_rgba, **options):
    """The APNG written, and its pages as the table wants them: each frame's samples made
    RGBA by `to_rgba`, composited here."""
    apng_any(os.path.join(folder, name), size, colour, frames, **options)
    shown = [dict(frame, rgba=[[to_rgba(p) for p in row] for row in frame["rows"]])
             for frame in frames]
    default = options.get("default")
    pages = apng_pages(size, shown, None if default is None else
                       [[to_rgba(p) for p in row] for row in default])
    stem = name[:-4]
    return name, [(f"{stem}-{n}.bmp", rgba_black(page), (0, 0))
                  for n, page in enumerate(pages, 1)]


def apng_frames_composited(folder):
    # Frames drawn over (partial alphas both sides, and pixels where each rounding shows)
    # or in place of the canvas, disposed of to transparent black or to what was there
    # before; RGB put back to transparent black (white, by the rule: Pillow before 13 showed
    # opaque black), a transparent colour, palette alphas and grey levels of 2 bits; Adam7
    # frames, one of them in three fdAT chunks.
    def samples(w, h, pixel):
        return [[pixel(x, y) for x in range(w)] for y in range(h)]

    def grey_alpha(k):
        return lambda x, y: ((96 + (x * 7 + y * 3 + k) % 64,) * 3 +
                             ((x * 37 + y * 91 + 50 * k) % 256,))

    over = [dict(rows=samples(16, 8, grey_alpha(0))),
            dict(at=(2, 1, 12, 6), blend=1, dispose=2,
                 rows=samples(12, 6, lambda x, y: (120 + x, 110 + 5 * y, 140 - x,
                                                   (x * 53 + y * 17) % 256))),
            dict(at=(0, 0, 16, 8), blend=1,
                 rows=samples(16, 8, lambda x, y: (30, 30, 30, 128 if x == 2 * y else 0)))]
    # Pairs of grey pixels, source and destination (grey, alpha): each the other colour by
    # the rule if the alpha drawn (the first four) or the colour (the last four) were cut,
    # not rounded.
    pairs = [((0, 22), (136, 248)), ((0, 50), (85, 144)), ((0, 57), (34, 105)),
             ((0, 64), (17, 92)), ((0, 22), (51, 144)), ((0, 71), (153, 196)),
             ((0, 85), (51, 79)), ((0, 92), (102, 92))]
    rounding = [dict(rows=[[(d[0],) * 3 + (d[1],) for _, d in pairs]]),
                dict(blend=1, rows=[[(s[0],) * 3 + (s[1],) for s, _ in pairs]])]
    light, dark = (250, 250, 250), (20, 40, 60)
    background = [dict(dispose=1, rows=samples(5, 4, lambda x, y: dark if x == y else light)),
                  dict(at=(1, 1, 3, 2), rows=samples(3, 2, lambda x, y: (dark, light)[x % 2]))]
    keyed = png_chunk(b"tRNS", struct.pack(">3H", *dark))
    entries = [(0, 0, 0), (255, 255, 255), (130, 120, 110), (90, 200, 30), (10, 10, 10)]
    alphas = [0, 128, 255, 40]
    palette = png_chunk(b"PLTE", bytes(sum(entries, ()))) + png_chunk(b"tRNS", bytes(alphas))
    indexed = [dict(dispose=2, rows=samples(6, 3, lambda x, y: ((x + y) % 5,))),
               dict(at=(1, 0, 4, 3), blend=1, rows=samples(4, 3, lambda x, y: ((x * y) % 5,)))]
    interlaced = [dict(rows=samples(9, 7, grey_alpha(1)), dispose=1),
                  dict(at=(1, 2, 8, 5), blend=1, pieces=3, rows=samples(8, 5, grey_alpha(2)))]
    levels = [dict(rows=samples(7, 2, lambda x, y: ((x + y) % 4,))),
              dict(at=(2, 0, 5, 2), blend=1, rows=samples(5, 2, lambda x, y: (x % 4,)))]
    return [
        apng_written_and_composited(folder, "over.png", (16, 8), 6, over, lambda p: p),
        apng_written_and_composited(folder, "rounding.png", (8, 1), 6, rounding, lambda p: p),
        apng_written_and_composited(folder, "interlaced.png", (9, 7), 6, interlaced, lambda p: p,
                                    interlace=True),
        apng_written_and_composited(folder, "background.png", (5, 4), 2, background,
                                    lambda p: p + ((0,) if p == dark else (255,)),
                                    extra=keyed, default=samples(5, 4, lambda x, y: dark)),
        apng_written_and_composited(folder, "indexed.png", (6, 3), 3, indexed,
                                    lambda p: entries[p[0]] + ((alphas + [255])[min(p[0], 4)],),
                                    depth=4, extra=palette),
        apng_written_and_composited(folder, "levels.png", (7, 2), 0, levels,
                                    lambda p: (85 * p[0],) * 3 + (0 if p[0] == 1 else 255,),
                                    depth=2, extra=png_chunk(b"tRNS", struct.pack(">H", 1)))]


def pngs_that_are_no_animation(folder):
    # Pillow shows the default image alone, and so do both converters: an acTL past IDAT,
    # two acTL chunks, an acTL of no frames.
    rows = [[(0,), (255,), (0,)]]
    idat = png_chunk(b"IDAT", png_frame_data(rows, 0, 8))
    fctl = png_chunk(b"fcTL", struct.pack(">5I2H2B", 0, 3, 1, 0, 0, 1, 10, 0, 0))
    header = png_chunk(b"IHDR", struct.pack(">IIBBBBB", 3, 1, 8, 0, 0, 0, 0))
    fdat = png_chunk(b"fdAT", struct.pack(">I", 1) + png_frame_data([[(0,)] * 3], 0, 8))
    actl = png_chunk(b"acTL", struct.pack(">II", 2, 0))
    made = []
    for name, chunks in (("late.png", [idat, actl, fctl, fdat]),
                         ("twice.png", [actl, actl, fctl, idat, fdat]),
                         ("none.png", [png_chunk(b"acTL", bytes(8)), fctl, idat, fdat])):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(PNG_SIGNATURE + header + b"".join(chunks) + png_chunk(b"IEND", b""))
        made.append((name, [(name[:-4] + ".bmp", [[True, False, True]], (0, 0))]))
    return made


def at_the_threshold(folder):
    # Entries and pixels whose sums meet the threshold exactly (white) or miss it by one
    # (black): a palette's colours, and 16-bit RGBA.
    entries = [(0, 204, 68), (2, 209, 37), (0, 0, 0), (255, 255, 255)]
    assert [luma(*e) for e in entries[:2]] == [127500, 127499]
    rows = [[((x + y) % 4,) for x in range(9)] for y in range(2)]
    png_any(os.path.join(folder, "pal.png"), rows, 3, 8,
            extra=png_chunk(b"PLTE", bytes(sum(entries, ()))))
    cases = [("pal.png", [("pal.bmp", [[(i,) in ((1,), (2,)) for (i,) in row] for row in rows],
                           (0, 0))])]
    pixels = [(20316, 0, 144, 36125), (20316, 0, 143, 36125), (0, 0, 0, 0), (0, 0, 0, 65535)]
    assert 2 * (luma(*pixels[0][:3]) * 36125 + 1000 * 65535 * 29410) == 1000 * 65535 ** 2
    png16(os.path.join(folder, "rgba16t.png"), 4, 1, pixels, colour=6)
    cases.append(("rgba16t.png", [("rgba16t.bmp", [[False, True, False, True]], (0, 0))]))
    return cases


def tiff_extra_samples(folder):
    # A fourth sample that is unspecified (ExtraSamples 0): no alpha, the pixel opaque; one
    # that is associated alpha (1): the colours already times a / 255, so that the pixel over
    # white is c + (255 - a), by the rule at its threshold and either side of it.
    pixels = [(0, 204, 68, 255), (2, 209, 37, 255), (0, 0, 0, 0), (0, 0, 0, 100),
              (100, 100, 100, 228), (100, 100, 100, 227), (10, 10, 10, 10), (255, 255, 255, 255)]
    data = bytes(sum(pixels, ()))
    cases = []
    for name, extra in (("extra0.tif", 0), ("assoc.tif", 1)):
        tiff_pages(os.path.join(folder, name), [dict(width=8, height=1, bits=8, samples=4,
                                                     photometric=2, data=data,
                                                     raw=[(338, 3, 1, extra)])])
        if extra == 0:
            black = [2 * luma(r, g, b) < 255000 for r, g, b, _ in pixels]
        else:
            black = [2 * (luma(r, g, b) + 1000 * (255 - a)) < 255000 for r, g, b, a in pixels]
        cases.append((name, [(name[:-4] + ".bmp", [black], (0, 0))]))
    return cases


def tiff_fields_of_other_types(folder):
    # Resolutions stored as FLOAT (150 and 300 dpi) are resolutions; an orientation stored
    # as a BYTE is none (Pillow keeps a BYTE as bytes), so the page is not turned.
    def bits_of(value):
        return struct.unpack("<I", struct.pack("<f", value))[0]

    rows = grid(4, 2, lambda x, y: x < 2 and y == 0)
    data = bytes(0 if black else 255 for row in rows for black in row)
    tiff_pages(os.path.join(folder, "floatdpi.tif"),
               [dict(width=4, height=2, bits=8, photometric=1, data=data,
                     raw=[(282, 11, 1, bits_of(150.0)), (283, 11, 1, bits_of(300.0))])])
    tiff_pages(os.path.join(folder, "byteturn.tif"),
               [dict(width=4, height=2, bits=8, photometric=1, data=data, raw=[(274, 1, 1, 6)])])
    # A tag whose value lies past the end of the file (a page name): no tag, and the entries
    # after it are read still, here a unit of centimetres (Pillow stops reading at it).
    tiff_pages(os.path.join(folder, "pastend.tif"),
               [dict(width=4, height=2, bits=8, photometric=1, data=data,
                     raw=[(282, 11, 1, bits_of(150.0)), (283, 11, 1, bits_of(300.0)),
                          (285, 2, 100, 0xFFFFFF00), (296, 3, 1, 3)])])
    # An X resolution past the end of the file is none, and with it the resolution.
    tiff_pages(os.path.join(folder, "dpiend.tif"),
               [dict(width=4, height=2, bits=8, photometric=1, data=data,
                     raw=[(282, 5, 1, 0xFFFFFF00), (283, 11, 1, bits_of(300.0))])])
    return [("floatdpi.tif", [("floatdpi.bmp", rows, (5906, 11811))]),
            ("dpiend.tif", [("dpiend.bmp", rows, (0, 0))]),
            ("byteturn.tif", [("byteturn.bmp", rows, (0, 0))]),
            ("pastend.tif", [("pastend.bmp", rows, (15000, 30000))])]


def grey_bits_with_a_transparent_level(folder):
    # 2- and 4-bit grey with tRNS: that level shows white, the others by the rule at their
    # own full value (3, 15).
    cases = []
    for depth in (2, 4):
        full = (1 << depth) - 1
        levels = list(range(full + 1)) * 2
        rows = [[(v,) for v in levels]]
        name = f"t{depth}.png"
        png_any(os.path.join(folder, name), rows, 0, depth,
                extra=png_chunk(b"tRNS", struct.pack(">H", 1)))
        cases.append((name, [(name[:-4] + ".bmp", [[v != 1 and 2 * v < full for v in levels]],
                              (0, 0))]))
    return cases


def stored_resolutions_and_turns(folder):
    # Each orientation that swaps the axes, with a resolution of its own each way, so that
    # 5 and 7 (transposes) can't pass for each other and the resolution is seen to swap;
    # resolutions in the units each format stores: TIFF in centimetres, JFIF in dots per
    # centimetre, JFIF and pHYs that state an aspect ratio only (no resolution).
    stored = grid(9, 8, asymmetric)
    page = Image.new("L", (9, 8), 255)
    page.putdata([0 if black else 255 for row in stored for black in row])
    cases = []
    for orientation in (5, 7):
        name = f"cm{orientation}.tif"
        page.save(os.path.join(folder, name), tiffinfo={296: 3, 282: 40, 283: 80,
                                                          274: orientation})
        cases.append((name, [(name[:-4] + ".bmp", turned(stored, orientation), (8000, 4000))]))
        name = f"exif{orientation}.png"
        exif = page.getexif()
        exif[0x0112] = orientation
        page.save(os.path.join(folder, name), exif=exif, dpi=(100, 300))
        cases.append((name, [(name[:-4] + ".bmp", turned(stored, orientation), (11811, 3937))]))
    big = Image.new("L", (72, 64), 255)
    big.putdata([0 if stored[y // 8][x // 8] else 255 for y in range(64) for x in range(72)])
    big_rows = [[stored[y // 8][x // 8] for x in range(72)] for y in range(64)]
    for orientation in (2, 4, 5, 7):
        name = f"photo{orientation}.jpg"
        exif = big.getexif()
        exif[0x0112] = orientation
        big.save(os.path.join(folder, name), quality=100, exif=exif, dpi=(100, 300))
        resolution = (11811, 3937) if orientation >= 5 else (3937, 11811)
        cases.append((name, [(name[:-4] + ".bmp", turned(big_rows, orientation), resolution)]))
    for name, unit, density, resolution in (("dpcm.jpg", 2, (40, 80), (4000, 8000)),
                                            ("aspect.jpg", 0, (1, 2), (0, 0))):
        big.save(os.path.join(folder, name), quality=100, dpi=(300, 300))
        patched(os.path.join(folder, name), 13, unit, "B")  # JFIF's unit and densities
        patched(os.path.join(folder, name), 14, density[0], ">H")
        patched(os.path.join(folder, name), 16, density[1], ">H")
        cases.append((name, [(name[:-4] + ".bmp", big_rows, resolution)]))
    # A JFIF segment whose length says 0: an empty segment, and its bytes junk stepped over
    # to the EXIF block after them, whose resolution is 72 dpi for want of a unit.
    exif = big.getexif()
    exif[0x0112] = 3
    big.save(os.path.join(folder, "app0.jpg"), quality=100, exif=exif, dpi=(300, 300))
    patched(os.path.join(folder, "app0.jpg"), 4, 0, ">H")
    cases.append(("app0.jpg", [("app0.bmp", turned(big_rows, 3), (2835, 2835))]))
    # An EXIF block whose IFD claims 65281 entries and holds one, the orientation: the
    # entries there are, as Pillow reads them, one at a time.
    exif = big.getexif()
    exif[0x0112] = 6
    big.save(os.path.join(folder, "count.jpg"), quality=100, exif=exif, dpi=(100, 300))
    patched(os.path.join(folder, "count.jpg"), 38, 0xFF01, ">H")
    cases.append(("count.jpg", [("count.bmp", turned(big_rows, 6), (11811, 3937))]))
    # An EXIF block that gives the orientation and the X resolution twice: the first of each
    # (Pillow kept the last before 13), and JFIF's unit 0 sends the resolution to EXIF.
    rational = 8 + 2 + 12 * 5 + 4
    entries = [(274, 3, 1, 6 << 16), (274, 3, 1, 3 << 16), (282, 5, 1, rational),
               (282, 5, 1, rational + 8), (296, 3, 1, 2 << 16)]
    ifd = b"".join(struct.pack(">HHII", *entry) for entry in entries)
    tiff = (b"MM\0*" + struct.pack(">IH", 8, len(entries)) + ifd + bytes(4)
            + struct.pack(">IIII", 200, 1, 50, 1))
    big.save(os.path.join(folder, "twice.jpg"), quality=100, exif=b"Exif\0\0" + tiff,
             dpi=(300, 300))
    patched(os.path.join(folder, "twice.jpg"), 13, 0, "B")
    cases.append(("twice.jpg", [("twice.bmp", turned(big_rows, 6), (7874, 7874))]))
    # An orientation in XMP alone is no EXIF orientation: the photo as stored (Pillow 13
    # takes XMP's).
    xmp = (b'http://ns.adobe.com/xap/1.0/\0<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF '
           b'xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description '
           b'xmlns:tiff="http://ns.adobe.com/tiff/1.0/" tiff:Orientation="6"/></rdf:RDF>'
           b'</x:xmpmeta>')
    big.save(os.path.join(folder, "xmp.jpg"), quality=100, dpi=(100, 300))
    with open(os.path.join(folder, "xmp.jpg"), "rb") as f:
        data = f.read()
    with open(os.path.join(folder, "xmp.jpg"), "wb") as f:
        f.write(data[:20] + b"\xff\xe1" + struct.pack(">H", len(xmp) + 2) + xmp + data[20:])
    cases.append(("xmp.jpg", [("xmp.bmp", big_rows, (3937, 11811))]))
    rows = [[(0,), (255,)], [(255,), (0,)]]
    png_any(os.path.join(folder, "ratio.png"), rows, 0, 8,
            extra=png_chunk(b"pHYs", struct.pack(">IIB", 1, 2, 0)))
    cases.append(("ratio.png", [("ratio.bmp", [[True, False], [False, True]], (0, 0))]))
    return cases


EXACT_CASES = [exact_half, every_grey_alpha_pair, rgba_near_half, rec601_not_709_pictures,
               palette_partial_alpha, transparent_colours, colour16_pngs, tiff_samples,
               oriented_tiffs, oriented_jpegs, uncompressed_pages, camera_mpo,
               transparent_webp_frames, one_bit_kept, at_the_threshold,
               grey_bits_with_a_transparent_level, stored_resolutions_and_turns,
               tiff_extra_samples, tiff_fields_of_other_types, icon_of_two_largest_entries,
               gif_pages_past_the_screen_and_palette, apng_frames_composited,
               pngs_that_are_no_animation]


class Scratch(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="bwtally-tobmp-")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.folder, name)

    def files(self):
        return sorted(os.listdir(self.folder))

    def clear(self):
        for name in self.files():
            full = self.path(name)
            if os.path.isdir(full) and not os.path.islink(full):
                shutil.rmtree(full)
            else:
                os.unlink(full)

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

    def expect_exact(self, picture, outputs):
        """Converts `picture` and compares each output with the BMP of the rule's pixels."""
        result = run([picture], self.folder)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(result.stdout.decode().splitlines(), [name for name, *_ in outputs])
        for name, rows, resolution in outputs:
            with open(self.path(name), "rb") as f:
                data = f.read()
            expected = bmp_bytes(rows, resolution)
            if data[62:] != expected[62:] and data[18:26] == expected[18:26]:
                wrong = [(x, y) for y, (got, want) in enumerate(zip(read_rows(data), rows))
                         for x in range(len(want)) if got[x] != want[x]]
                self.fail(f"{name}: {len(wrong)} pixels differ from the rule, first {wrong[:8]}")
            self.assertEqual(data[:62], expected[:62], f"{name}: headers")
            self.assertEqual(data, expected)
            # bwtally agrees, and counts what the rule says.
            black = sum(map(sum, rows))
            self.assertEqual(count(self.path(name)), (black, len(rows) * len(rows[0]) - black))
        self.assertEqual([n for n in self.files() if n.startswith(".")], [])


class EachKind(Scratch):
    def test_each_kind_of_picture(self):
        for case in CASES:
            with self.subTest(case.__name__):
                self.clear()
                made = case(self.folder)
                if made is None:
                    self.skipTest(f"{case.__name__}: nothing here to make it with")
                self.expect_converted(*made)
                # Nothing but the picture(s) and the outputs: no temporary file left.
                leftovers = [n for n in self.files() if n.startswith(".")]
                self.assertEqual(leftovers, [])

    def test_every_pixel_by_the_rule(self):
        for case in EXACT_CASES:
            self.clear()
            made = case(self.folder)
            for picture, outputs in made if isinstance(made, list) else [made]:
                with self.subTest(case=case.__name__, picture=picture):
                    self.expect_exact(picture, outputs)


class Refusals(Scratch):
    def refused(self, args, reason_words, env=None):
        result = run(args, self.folder, env)
        self.assertEqual(result.returncode, 1, result.stderr)
        lines = result.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("bwtally-tobmp: "), lines[0])
        self.assertIn(reason_words, lines[0])
        self.assertNotIn(".tmp", lines[0])
        return result

    def test_not_a_picture_and_a_truncated_png_leave_nothing_behind(self):
        with open(self.path("notes.png"), "w") as f:
            f.write("not a picture\n")
        page_with_square().save(self.path("whole.png"))
        with open(self.path("whole.png"), "rb") as f:
            data = f.read()
        with open(self.path("cut.png"), "wb") as f:
            f.write(data[: len(data) // 2])
        # Ten rows of a hundred held in a stream that ends cleanly: no other sign of it.
        png_any(self.path("short.png"), [[(255,)] * 30] * 100, 0, 8, keep_rows=10)
        for picture, words in (("notes.png", "notes.png: not a picture"), ("cut.png", "cut.png"),
                               ("short.png", "short.png: the PNG's pixel data ends early")):
            with self.subTest(picture):
                self.refused([picture], words)
        self.assertEqual(self.files(), ["cut.png", "notes.png", "short.png", "whole.png"])

    def test_pictures_that_claim_more_than_they_hold_are_refused_at_once(self):
        # 100,000 x 100,000 in a few hundred bytes: its 10 rows, no 75 s of decoding.
        png_claiming(self.path("claims.png"), 100000, 100000, 10)
        # A page whose BMP would reach 2 GiB, which bwtally refuses: 131,072 x 131,072.
        png_claiming(self.path("huge.png"), 131072, 131072, 1)
        # Exactly 2 GiB less one page row fits; the refusal is for 2 GiB and more.
        for picture, words in (("claims.png", "pixel data ends early"),
                               ("huge.png", "131072 x 131072 pixels makes a BMP of 2147483710 "
                                            "bytes")):
            with self.subTest(picture):
                start = time.monotonic()
                self.refused([picture], words)
                self.assertLess(time.monotonic() - start, 10)
        self.assertEqual(self.files(), ["claims.png", "huge.png"])

    def test_a_failure_at_a_later_page_leaves_nothing_of_the_picture(self):
        pages = [dict(width=4, height=2, bits=8, photometric=1, data=bytes(8))] * 2
        pages.append(dict(width=140000, height=140000, bits=8, photometric=1, data=bytes(8)))
        tiff_pages(self.path("scan.tif"), pages)
        self.refused(["scan.tif"], "makes a BMP of")
        self.assertEqual(self.files(), ["scan.tif"])

    def test_a_failed_rename_leaves_nothing_and_names_the_output(self):
        three_pages(self.folder)
        os.mkdir(self.path("scan-2.bmp"))
        self.refused(["scan.tif"], "scan-2.bmp exists")
        self.refused(["-f", "scan.tif"], "cannot write scan-2.bmp")
        self.assertEqual(self.files(), ["scan-2.bmp", "scan.tif"])
        self.assertEqual(os.listdir(self.path("scan-2.bmp")), [])
        # A file that -f was replacing before the failure is put back as it was.
        with open(self.path("scan-1.bmp"), "wb") as f:
            f.write(b"the user's own scan-1.bmp")
        self.refused(["-f", "scan.tif"], "cannot write scan-2.bmp")
        self.assertEqual(self.files(), ["scan-1.bmp", "scan-2.bmp", "scan.tif"])
        with open(self.path("scan-1.bmp"), "rb") as f:
            self.assertEqual(f.read(), b"the user's own scan-1.bmp")

    def test_missing_or_read_only_folders_are_told_by_the_output(self):
        page_with_square().save(self.path("p.png"))
        os.mkdir(self.path("locked"))
        os.chmod(self.path("locked"), 0o500)
        self.refused(["-o", "nowhere/p.bmp", "p.png"], "cannot write nowhere/p.bmp: No such file")
        if os.geteuid() != 0:  # root writes anywhere
            self.refused(["-o", "locked/p.bmp", "p.png"], "cannot write locked/p.bmp: Permission")
        os.chmod(self.path("locked"), 0o700)

    def test_an_existing_output_is_replaced_only_with_force(self):
        page_with_square().save(self.path("p.png"))
        with open(self.path("p.bmp"), "wb") as f:
            f.write(b"keep me")
        self.refused(["p.png"], "p.bmp exists (-f replaces it)")
        with open(self.path("p.bmp"), "rb") as f:
            self.assertEqual(f.read(), b"keep me")
        for flag in ("-f", "--force"):
            result = run([flag, "p.png"], self.folder)
            self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"p.bmp\n", b""))
            self.assertEqual(count(self.path("p.bmp")), (2500, 17500))

    def test_outputs_get_the_mode_of_a_new_file(self):
        page_with_square().save(self.path("p.png"))
        for umask, mode in ((0o022, 0o644), (0o077, 0o600)):
            with self.subTest(oct(umask)):
                old = os.umask(umask)
                try:
                    result = run(["-f", "p.png"], self.folder)
                finally:
                    os.umask(old)
                self.assertEqual(result.returncode, 0)
                self.assertEqual(os.stat(self.path("p.bmp")).st_mode & 0o777, mode)

    def test_its_own_input_is_never_written_over(self):
        page_with_square().save(self.path("page.png"))
        run(["page.png"], self.folder)
        with open(self.path("page.bmp"), "rb") as f:
            before = f.read()
        self.refused(["-f", "-o", "page.bmp", "page.bmp"], "never written over")
        self.refused(["page.bmp"], "only with -o")
        self.refused(["-f", "-o", "./page.bmp", "page.bmp"], "never written over")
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

    def test_two_names_of_one_output_never_overwrite_each_other(self):
        page_with_square().save(self.path("p.png"))
        Image.new("L", (4, 4), 0).save(self.path("p.tif"))
        os.symlink(".", self.path("here"))
        os.mkdir(self.path("sub"))
        for args in (["p.png", "p.tif"], ["p.png", "here/p.png"], ["p.png", "sub/../p.tif"],
                     ["-f", "p.png", "here/p.tif"]):
            with self.subTest(args):
                for name in ("p.bmp",):
                    if os.path.exists(self.path(name)):
                        os.unlink(self.path(name))
                result = self.refused(args, "p.bmp was already written from p.png")
                self.assertEqual(result.stdout.decode().splitlines(), ["p.bmp"])
                self.assertEqual(count(self.path("p.bmp")), (2500, 17500))

    def test_names_keep_their_folder_whatever_its_dots(self):
        # NAME is the picture's name without its extension: a dot in a folder's name, or a
        # name with no extension, or one that starts with a dot, keeps all of it.
        os.mkdir(self.path("v1.2"))
        for name in ("v1.2/scan", "v1.2/page.png", "v1.2/.png"):
            page_with_square().save(self.path(name), "PNG")
        result = run(["v1.2/scan", "v1.2/page.png", "v1.2/.png"], self.folder)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(result.stdout, b"v1.2/scan.bmp\nv1.2/page.bmp\nv1.2/.png.bmp\n")
        self.assertEqual(sorted(os.listdir(self.path("v1.2"))),
                         [".png", ".png.bmp", "page.bmp", "page.png", "scan", "scan.bmp"])

    @python_internals  # PYTHONIOENCODING
    def test_names_in_any_output_encoding(self):
        page_with_square().save(self.path("é日.png"))
        env = dict(os.environ, PYTHONIOENCODING="cp1252")
        result = run(["é日.png"], self.folder, env)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"\xe9?.bmp\n", b""))
        result = run(["é日.png"], self.folder, env)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, b"bwtally-tobmp: \xe9?.png: \xe9?.bmp exists (-f replaces it)\n")

    def test_signals_leave_nothing_of_the_picture_under_way(self):
        page = Image.new("L", (12000, 12000), 0)
        page.save(self.path("big.png"), compress_level=1)
        del page
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal.Signals(signum).name):
                process = start(["big.png"], self.folder)
                deadline = time.monotonic() + 60
                while not temporaries(self.folder, process):
                    self.assertLess(time.monotonic(), deadline, "no temporary appeared")
                    time.sleep(0.01)
                process.send_signal(signum)
                out, err = process.communicate()
                self.assertEqual(process.returncode, 128 + signum, err)
                self.assertEqual((out, err), (b"", b""))
                self.assertEqual(self.files(), ["big.png"])

    @python_internals
    def test_no_thread_of_ours_outlives_its_page_however_the_page_ends(self):
        # A check, or a second decoding, runs beside the page's own, and a thread reads
        # Ghostscript's errors: a stop or a refusal must end each before the run goes on.
        # One still running as the interpreter shuts down can crash it (SIGSEGV).
        script = textwrap.dedent("""\
            import os, runpy, signal, subprocess, sys, threading, time
            tool = runpy.run_path(sys.argv[1], run_name="tobmp_under_test")
            names = tool["read_page"].__globals__
            stop = sys.argv[2] == "stop"
            def stopped():
                if stop:
                    os.kill(os.getpid(), signal.SIGTERM)
            def check_until_abandoned(*_, abandoned, **__):
                stopped()
                abandoned.wait(30)
            def second_decoding(*args, real=names["load_low_bytes"]):
                stopped()
                time.sleep(0.5)
                return real(*args)
            def rendering(stream, real=names["read_pgm_header"]):
                stopped()
                return real(stream)
            class SlowToTell:  # Ghostscript's errors, told half a second after they end
                def __init__(self, stream):
                    self.stream = stream
                def __getattr__(self, name):
                    return getattr(self.stream, name)
                def read(self, *args):
                    told = self.stream.read(*args)
                    time.sleep(0.5)
                    return told
            class Popen(subprocess.Popen):
                def __init__(self, *args, **kwargs):
                    super().__init__(*args, **kwargs)
                    if self.stderr is not None:
                        self.stderr = SlowToTell(self.stderr)
            subprocess.Popen = Popen
            names.update(check_png_data=check_until_abandoned, load_low_bytes=second_decoding,
                         read_pgm_header=rendering)
            status = tool["exit_status"](["-j", "1"] + sys.argv[3:])
            print(status, threading.active_count())
            """)
        Image.new("L", (64, 64), 0).save(self.path("grey.png"))
        png16(self.path("rgb16.png"), 2, 2, [(0, 0, 0), (65535, 65535, 65535)] * 2)
        broken = b"\x05" + bytes(4)  # filter type 5: no such filter
        with open(self.path("broken.png"), "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n"
                    + png_chunk(b"IHDR", struct.pack(">IIBBBBB", 4, 4, 8, 0, 0, 0, 0))
                    + png_chunk(b"IDAT", zlib.compress(broken * 4)) + png_chunk(b"IEND", b""))
        cases = [("stop", "grey.png", 143), ("stop", "rgb16.png", 143),
                 ("refuse", "broken.png", 1)]
        if have_ghostscript():
            Image.new("1", (8, 8), 0).save(self.path("doc.pdf"), resolution=72)
            cases.append(("stop", "doc.pdf", 143))
        for how, name, status in cases:
            with self.subTest(name):
                result = subprocess.run([sys.executable, "-c", script, TOBMP, how, name],
                                        cwd=self.folder, capture_output=True,
                                        preexec_fn=default_stop_signals,
                                        timeout=20)  # a check left waiting waits 30 s
                self.assertEqual(result.stdout, f"{status} 1\n".encode(), result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), status == 1, result.stderr)
                self.assertEqual(sorted(self.files()), sorted(["grey.png", "rgb16.png",
                                                               "broken.png"]
                                                              + ["doc.pdf"] * (len(cases) > 3)))

    def test_command_line_errors(self):
        for args in ([], ["-o", "x.bmp", "a.png", "b.png"], ["-o", "x.png", "a.png"]):
            with self.subTest(args):
                result = run(args, self.folder)
                self.assertEqual(result.returncode, 2)
                self.assertIn(b"usage: bwtally-tobmp", result.stderr)

    def test_hostile_files_are_refused_in_one_line_or_converted(self):
        for case in HOSTILE_CASES:
            if case.__name__ in CONVERTED_BY_DEFINITION and not is_python_converter():
                continue  # converted, as converter/test_converter.py's ByDefinition checks
            with self.subTest(case.__name__):
                self.clear()
                picture, reason = case(self.folder)
                began = time.monotonic()
                if reason is None:
                    result = run([picture], self.folder)
                    self.assertEqual((result.returncode, result.stderr), (0, b""))
                    for name in result.stdout.decode().split():
                        self.assertEqual(sum(count(self.path(name))), 2 * 4)
                else:
                    self.refused([picture], reason)
                    self.assertEqual(self.files(), [picture])
                self.assertLess(time.monotonic() - began, 10)
                self.assertEqual([n for n in self.files() if n.startswith(".")], [])

    def test_pages_pillow_cannot_reach_are_a_refusal_not_a_loss(self):
        # Page 2 of 3 holds a tag whose value lies past the end of the file: Pillow stops
        # reading its entries there and never reads its link to page 3.
        page = dict(width=2, height=1, bits=8, photometric=1, data=bytes(2))
        tiff_pages(self.path("cut.tif"), [page, dict(page, raw=[(285, 2, 100, 0xFFFFFF00)]), page])
        self.refused(["cut.tif"], "Pillow finds 2 of its 3 pages (a damaged TIFF?)")
        self.assertEqual(self.files(), ["cut.tif"])

    def test_signed_or_unclear_integer_samples_are_refused(self):
        tiff_pages(self.path("signed.tif"), [dict(width=2, height=1, bits=32, photometric=1,
                                                  format=2, data=bytes(8))])
        self.refused(["signed.tif"], "signed 32-bit integer samples")
        self.assertEqual(self.files(), ["signed.tif"])

    def test_help_states_the_rule_and_version_the_release(self):
        result = run(["--help"], self.folder)
        self.assertEqual(result.returncode, 0)
        text = b" ".join(result.stdout.split())
        for words in (b"L = 299 R + 587 G + 114 B", b"black when 2 L < 1000 F",
                      b"2 (L a + 1000 F (F - a)) < 1000 F F", b"NaN white", b"-f, --force"):
            self.assertIn(words, text)
        self.assertEqual(run(["--version"], self.folder).stdout, b"bwtally-tobmp 1.1.0\n")


class Jobs(Scratch):
    def make_batch(self):
        """Pictures of every road: pages, frames, a refusal, a duplicate name, an output
        that exists, a 16-bit colour PNG."""
        three_pages(self.folder)
        cropped_gif_frames(self.folder)
        colour16_pngs(self.folder)
        for n in range(6):
            page_with_square(size=(200 + n, 100)).save(self.path(f"page{n}.png"))
        with open(self.path("bad.png"), "w") as f:
            f.write("not a picture")
        Image.new("L", (4, 4), 0).save(self.path("page2.tif"))
        with open(self.path("page4.bmp"), "wb") as f:
            f.write(b"an output that exists")
        return ["scan.tif", "page0.png", "bad.png", "anim.gif", "page1.png", "page2.png",
                "page2.tif", "rgb16.png", "page3.png", "page4.png", "rgb16i.png", "page5.png"]

    def outputs(self):
        contents = {}
        for name in self.files():
            if name.endswith(".bmp"):
                with open(self.path(name), "rb") as f:
                    contents[name] = f.read()
        return contents

    def test_any_number_of_jobs_prints_and_writes_what_one_does(self):
        pictures = self.make_batch()
        runs = {}
        for jobs in ("1", "4", "12"):
            with self.subTest(jobs=jobs):
                for name in self.files():
                    if name.endswith(".bmp") and name != "page4.bmp":
                        os.unlink(self.path(name))
                result = run(["-j", jobs] + pictures, self.folder)
                runs[jobs] = (result.returncode, result.stdout, result.stderr, self.outputs())
                self.assertEqual(runs[jobs], runs["1"])
                self.assertEqual([n for n in self.files() if n.startswith(".")], [])
        status, out, err, _ = runs["1"]
        self.assertEqual(status, 1)
        self.assertEqual(out.decode().splitlines(),
                         ["scan-1.bmp", "scan-2.bmp", "scan-3.bmp", "page0.bmp", "anim-1.bmp",
                          "anim-2.bmp", "anim-3.bmp", "page1.bmp", "page2.bmp", "rgb16.bmp",
                          "page3.bmp", "rgb16i.bmp", "page5.bmp"])
        self.assertEqual([line.split(":")[1].strip() for line in err.decode().splitlines()],
                         ["bad.png", "page2.tif", "page4.png"])

    def test_a_wrong_number_of_jobs_is_a_wrong_command_line(self):
        for jobs in ("0", "-2", "many"):
            with self.subTest(jobs):
                result = run(["-j", jobs, "a.png"], self.folder)
                self.assertEqual(result.returncode, 2)
                self.assertIn(b"not a whole number above 0", result.stderr)

    def test_stopped_with_jobs_nothing_is_left(self):
        # Ctrl-C reaches every process of the terminal's group; SIGTERM the main one only.
        # Noise, slow to decode: no picture is done when the signal comes.
        Image.effect_noise((9000, 9000), 100).save(self.path("big0.png"), compress_level=1)
        for n in range(1, 4):
            shutil.copy(self.path("big0.png"), self.path(f"big{n}.png"))
        pictures = [f"big{n}.png" for n in range(4)]
        for signum, group in ((signal.SIGINT, True), (signal.SIGTERM, False)):
            with self.subTest(signal.Signals(signum).name):
                process = start(["-j", "3"] + pictures, self.folder, start_new_session=True)
                deadline = time.monotonic() + 60
                while temporaries(self.folder, process) < 3:
                    self.assertLess(time.monotonic(), deadline, "no temporaries appeared")
                    time.sleep(0.01)
                if group:
                    os.killpg(process.pid, signum)
                else:
                    process.send_signal(signum)
                out, err = process.communicate()
                self.assertEqual(process.returncode, 128 + signum, err)
                self.assertEqual(err, b"")
                time.sleep(0.5)  # a worker that outlived the main process would write now
                self.assertEqual(self.files(), sorted(pictures))

    def without_shared_memory(self, script, args):
        """The converter run after `script` (sh, as root) in a mount namespace of its own
        whose /dev/shm is a read-only tmpfs, where no process can make a shared lock."""
        setup = "mount -t tmpfs -o ro tmpfs /dev/shm && " + script + ' && exec "$@"'
        for unshare in (["unshare", "-m"], ["unshare", "-r", "-m"]):
            probe = subprocess.run(unshare + ["sh", "-c", setup, "sh", "true"],
                                   capture_output=True, cwd=self.folder)
            if probe.returncode == 0:
                return subprocess.run(unshare + ["sh", "-c", setup, "sh"] + command()
                                      + args, cwd=self.folder, capture_output=True,
                                      preexec_fn=default_stop_signals)
        self.skipTest("no mount namespace here (unshare -m): "
                      + probe.stderr.decode(errors="replace").strip())

    def test_without_shared_memory_jobs_write_what_one_job_writes(self):
        pictures = self.make_batch()

        def fresh_run(args, script="true"):
            for name in self.files():
                if name.endswith(".bmp") and name != "page4.bmp":
                    os.unlink(self.path(name))
            if script is None:
                result = run(args, self.folder)
            else:
                result = self.without_shared_memory(script, args)
            self.assertEqual([n for n in self.files() if n.startswith(".")], [])
            return result.returncode, result.stdout, result.stderr, self.outputs()

        one = fresh_run(["-j", "1"] + pictures, None)
        # The default -j, silent as it falls back; a -j asked for says so in one line.
        self.assertEqual(fresh_run(pictures), one)
        status, out, err, outputs = fresh_run(["-j", "4"] + pictures)
        if is_python_converter():
            first, err = err.split(b"\n", 1)
            self.assertEqual(first, b"bwtally-tobmp: -j 4: converting one picture at a time, "
                                    b"as this system can't give processes their shared locks "
                                    b"(Read-only file system)")
        # (The C++ converter's jobs are threads: they need no shared locks.)
        self.assertEqual((status, out, err, outputs), one)
        # A read-only output folder is the cause told, by the output's name.
        folder = shlex.quote(self.folder)
        # (Entered anew once read-only: the working folder held from before stays writable.)
        result = fresh_run(["page0.png"], f"mount --bind {folder} {folder} && "
                                          f"mount -o remount,bind,ro {folder} {folder} && "
                                          f"cd {folder}")
        self.assertEqual(result[:3], (1, b"", b"bwtally-tobmp: page0.png: cannot write "
                                              b"page0.bmp: Read-only file system\n"))

    def test_stopped_at_any_moment_a_picture_is_whole_or_gone(self):
        # A -j 4 batch stopped at random moments, by each stop signal in turn (Ctrl-C to
        # the whole group): every picture is then written and printed, or nothing of it
        # is left; never a temporary, never an output that was not printed.
        pictures = [f"noise{n}.png" for n in range(4)]
        for n, name in enumerate(pictures):
            Image.effect_noise((1200 + 40 * n, 1200), 80).save(self.path(name),
                                                               compress_level=1)
        began = time.monotonic()
        result = run(["-j", "4"] + pictures, self.folder)
        span = time.monotonic() - began
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        whole = self.outputs()
        self.assertEqual(sorted(whole), [n.replace(".png", ".bmp") for n in pictures])
        seed = int(os.environ.get("BWTALLY_STOP_SEED", time.time_ns() % 100000))
        chance = random.Random(seed)
        stops = ((signal.SIGINT, True), (signal.SIGTERM, False), (signal.SIGHUP, False))
        deadline = time.monotonic() + 240
        for attempt in range(48):
            if time.monotonic() > deadline:
                break  # a slow machine: fewer stops, never a test that outruns its time
            for name in whole:
                if os.path.exists(self.path(name)):
                    os.unlink(self.path(name))
            signum, group = stops[attempt % len(stops)]
            moment = chance.uniform(0, span)
            process = start(["-j", "4"] + pictures, self.folder, start_new_session=True)
            wait_for_its_handlers(process)
            time.sleep(moment)
            if group:
                try:
                    os.killpg(process.pid, signum)
                except ProcessLookupError:
                    pass  # the run had ended, and been waited for: its group is gone
            else:
                process.send_signal(signum)
            out, err = process.communicate(timeout=60)
            time.sleep(0.05)  # a worker that outlived the main process would write now
            where = f"seed {seed}, stop {attempt} ({signal.Signals(signum).name} at {moment:.3f} s)"
            told = err.decode("utf-8", "replace")
            self.assertIn(process.returncode, (0, 128 + signum, -signum), f"{where}: {told}")
            self.assertEqual(told, "", where)  # all of it, when not
            printed = out.decode().splitlines()
            if process.returncode == 0:
                self.assertEqual(printed, sorted(whole), where)
            self.assertEqual(self.files(), sorted(pictures + printed), where)
            self.assertEqual(self.outputs(), {name: whole[name] for name in printed}, where)

    @python_internals
    def test_a_stop_during_any_finalizer_is_taken_once_it_returns_in_silence(self):
        # The collector runs finalizers anywhere, a library's weakref callbacks among them,
        # and whatever one raises is printed and dropped: a stop that lands in one (here
        # a callback of a name no check knows) must neither print nor be lost.
        script = textwrap.dedent("""\
            import os, runpy, signal, sys, time, weakref
            tool = runpy.run_path(sys.argv[1], run_name="tobmp_under_test")
            tool["STOPS_HELD"].__exit__()  # as main does: stops unwind from here on
            class Thing:
                pass
            def on_gone(_):
                os.kill(os.getpid(), signal.SIGINT)
                sum(range(100000))  # the handler runs in here
            thing = Thing()
            ref = weakref.ref(thing, on_gone)
            try:
                del thing
                time.sleep(5)
                print("not stopped")
            except tool["Stopped"] as stopped:
                print("stopped by", stopped.signum)
            """)
        result = subprocess.run([sys.executable, "-c", script, TOBMP], capture_output=True,
                                preexec_fn=default_stop_signals, timeout=60)
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, f"stopped by {int(signal.SIGINT)}\n".encode(), b""))

    @python_internals
    def test_a_stop_to_be_taken_again_ends_with_the_run(self):
        # A stop waiting to be taken again (its 5 ms timer set) when the run's status is
        # already known: the timer must not outlive the run, whose SIGALRM the interpreter
        # puts back to its default (death) as it shuts down.
        script = textwrap.dedent("""\
            import runpy, signal, sys
            tool = runpy.run_path(sys.argv[1], run_name="tobmp_under_test")
            tool["STOPS_HELD"].signum = signal.SIGHUP
            tool["STOPS_HELD"].take_later()
            status = tool["exit_status"](["--version"])
            print(status, signal.getitimer(signal.ITIMER_REAL)[0], flush=True)
            """)
        result = subprocess.run([sys.executable, "-c", script, TOBMP], capture_output=True,
                                preexec_fn=default_stop_signals, timeout=60)
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, f"{128 + signal.SIGHUP} 0.0\n".encode(), b""))

    @python_internals
    def test_handlers_change_in_silence_however_many_stops_come(self):
        # SIGINT after SIGINT, as fast as the system sends them, while a forked worker gives
        # up its handlers and while the run's end ignores them: one that lands as a handler
        # changes is dropped or taken, never printed as a "race condition".
        script = textwrap.dedent("""\
            import os, runpy, signal, subprocess, sys, time
            tool = runpy.run_path(sys.argv[1], run_name="tobmp_under_test")
            held = tool["STOPS_HELD"]
            sys.stdout = open(os.devnull, "w")  # --version's line, once a round
            storm = subprocess.Popen(["/bin/sh", "-c",
                                      f"while kill -INT {os.getpid()}; do :; done"])
            ending = lambda: tool["exit_status"](["--version"])
            for step in (tool["worker_signals"], ending):
                end = time.monotonic() + 2
                while time.monotonic() < end:
                    held.depth = 2  # each stop only noted, never unwound into this loop
                    signal.signal(signal.SIGINT, held.stop)
                    step()
            storm.kill()
            print("rounds done", file=sys.__stdout__)
            """)
        result = subprocess.run([sys.executable, "-c", script, TOBMP], capture_output=True,
                                preexec_fn=default_stop_signals, timeout=60)
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, b"rounds done\n", b""))

def scanned_pages(sizes):
    """1-bit pages as a scanner gives them: asymmetric marks, each page its own."""
    pages = []
    for n, (width, height) in enumerate(sizes):
        rows = grid(width, height, lambda x, y, n=n: asymmetric(x // 4, y // 4)
                    or (x * 3 + y * 7 + n) % 11 == 0)
        page = Image.new("1", (width, height), 1)
        page.putdata([0 if black else 1 for row in rows for black in row])
        pages.append((page, rows))
    return pages


def have_ghostscript():
    return shutil.which("gs") is not None


class PdfPages(Scratch):
    def test_pages_rendered_at_their_own_resolution_are_the_pages(self):
        if not have_ghostscript():
            self.skipTest("no Ghostscript here")
        pages = scanned_pages([(120, 90), (97, 130), (64, 64)])
        for jobs in ("1", "3"):
            with self.subTest(jobs=jobs):
                self.clear()
                pages[0][0].save(self.path("doc.pdf"), save_all=True,
                                 append_images=[page for page, _ in pages[1:]], resolution=100)
                pages[2][0].save(self.path("one.pdf"), resolution=100)
                result = run(["-j", jobs, "--dpi", "100", "doc.pdf", "one.pdf"], self.folder)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertEqual(result.stdout.decode().splitlines(),
                                 ["doc-1.bmp", "doc-2.bmp", "doc-3.bmp", "one.bmp"])
                for name, (_, rows) in zip(["doc-1.bmp", "doc-2.bmp", "doc-3.bmp", "one.bmp"],
                                           pages + [pages[2]]):
                    with open(self.path(name), "rb") as f:
                        data = f.read()
                    self.assertEqual(read_rows(data), rows, name)
                    self.assertEqual(data, bmp_bytes(rows, (3937, 3937)), name)
                self.assertEqual([n for n in self.files() if n.startswith(".")], [])

    def test_a_name_ghostscript_would_read_as_a_device_or_option_is_a_file(self):
        if not have_ghostscript():
            self.skipTest("no Ghostscript here")
        for name in ("%pipe%touch ran.pdf", "-dNOSAFER.pdf"):
            with self.subTest(name):
                self.clear()
                Image.new("1", (8, 8), 0).save(self.path(name), resolution=72)
                result = run(["--dpi", "72", "--", name], self.folder)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertEqual(result.stdout, name[:-4].encode() + b".bmp\n")
                self.assertNotIn("ran.pdf", self.files())
                self.assertEqual(count(self.path(name[:-4] + ".bmp")), (64, 0))

    def test_a_postscript_document_is_read_too(self):
        if not have_ghostscript():
            self.skipTest("no Ghostscript here")
        with open(self.path("doc.ps"), "w") as f:
            f.write("%!PS\n<< /PageSize [100 50] >> setpagedevice\n"
                    "10 10 moveto 20 0 rlineto 0 10 rlineto -20 0 rlineto closepath fill "
                    "showpage\nshowpage\n")
        result = run(["--dpi", "72", "doc.ps"], self.folder)
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, b"doc-1.bmp\ndoc-2.bmp\n", b""))
        black, white = count(self.path("doc-1.bmp"))
        self.assertEqual(black + white, 100 * 50)
        self.assertTrue(200 <= black <= 21 * 11, black)
        self.assertEqual(count(self.path("doc-2.bmp")), (0, 5000))

    def test_a_page_too_big_for_bwtally_is_refused_before_it_is_rendered(self):
        if not have_ghostscript():
            self.skipTest("no Ghostscript here")
        # 100 x 100 pixels at 0.01 dpi: 10,000 inches a side, 3,000,000 pixels at 300 dpi.
        Image.new("1", (100, 100), 1).save(self.path("poster.pdf"), resolution=0.01)
        start = time.monotonic()
        result = run(["poster.pdf"], self.folder)
        self.assertLess(time.monotonic() - start, 20)
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr.decode(), r"^bwtally-tobmp: poster.pdf: a page of "
                         r"3000000 x 3000000 pixels makes a BMP of \d+ bytes, and bwtally "
                         r"counts files under 2 GiB \(2147483648 bytes\)\n$")
        self.assertEqual(self.files(), ["poster.pdf"])

    def test_without_ghostscript_one_line_says_what_to_install(self):
        Image.new("1", (10, 10), 1).save(self.path("doc.pdf"))
        env = dict(os.environ, PATH=self.path("nowhere"))
        result = run(["doc.pdf"], self.folder, env)
        self.assertEqual((result.returncode, result.stdout), (1, b""))
        self.assertEqual(result.stderr, b"bwtally-tobmp: doc.pdf: a PDF or PostScript document, "
                         b"which is read through Ghostscript: install it (Debian and Fedora: "
                         b"the ghostscript package; Windows: gswin64c from ghostscript.com)\n")
        self.assertEqual(self.files(), ["doc.pdf"])


class Documents(unittest.TestCase):
    def test_the_rule_is_stated_in_the_same_words_everywhere(self):
        help_text = subprocess.run(command() + ["--help"], capture_output=True,
                                   check=True).stdout.decode()
        rule = " ".join(help_text.split("The rule: ", 1)[1].split("Exit status:")[0].split())
        self.assertIn("2 (L a + 1000 F (F - a)) < 1000 F F", rule)
        root = os.path.dirname(os.path.dirname(TOBMP))
        for name in ("README.md", "docs/bwtally-tobmp.1.in", "packaging/README-windows.txt"):
            path = os.path.join(root, name)
            if not os.path.exists(path):
                self.skipTest(f"{name} is not beside the converter")
            with open(path, encoding="utf-8") as f:
                text = " ".join(f.read().split())
            with self.subTest(name):
                self.assertIn(rule, text)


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
