"""bwtally-tobmp in C++ against the Python converter on BMP, Netpbm and icon files: every
file of the public BMP suite (tests/data/bmpsuite: g/ good, q/ questionable, b/ bad, x/
foreign), and tables of small files made here, each written by a small writer so that its
header shows, on the roads Pillow 9.4 takes them (RLE deltas and cuts, grey palettes read
as mode 1 or L, bit fields, short and long palettes, plain Netpbm tokens and comments,
maxvals, icons' entries and masks). Both converters must write the same bytes or refuse in
the same words.

A .bmp picture is converted with -o out.bmp by both (the Python converter takes one only
so); with the first driver, which took no options, under another name.

Usage: /usr/bin/python3 test_bmp_suite.py TOBMP PROGRAM [unittest arguments]
  TOBMP  the Python converter; PROGRAM  the C++ converter.
"""

import os
import shutil
import struct
import subprocess
import sys
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import test_converter as harness  # noqa: E402 - after the path

SUITE = os.path.join(HERE, "..", "tests", "data", "bmpsuite")


def takes_output_option():
    """Whether the C++ converter has the whole command line (-o): the first driver takes
    every argument as a picture, and a .bmp picture is then compared under another name."""
    result = harness.run_program(["--version"], None)  # through the emulator, if any
    return result.returncode == 0


class Compared(harness.Scratch):
    def compare_file(self, source_bytes, name):
        """Both converters on one picture in folders of their own: the same status and
        refusal line, the same output bytes. A .bmp is converted with -o (the Python
        converter takes one only so), or under another name by the first driver."""
        python_folder, program_folder = self.path("python"), self.path("program")
        for folder in (python_folder, program_folder):
            shutil.rmtree(folder, ignore_errors=True)
            os.mkdir(folder)
            picture = name
            if name.endswith(".bmp") and not self.output_option:
                picture = name[:-4] + ".bmp-picture"
            with open(os.path.join(folder, picture), "wb") as f:
                f.write(source_bytes)
        args = [picture, "-o", "out.bmp"] if self.output_option and name.endswith(".bmp") else [
            picture]
        expected = harness.run_python(args, python_folder)
        got = harness.run_program(args, program_folder)
        self.assertEqual((got.returncode, got.stderr.decode("utf-8", "replace")),
                         (expected.returncode, expected.stderr.decode("utf-8", "replace")))
        self.assertEqual(self.files(program_folder), self.files(python_folder))
        for output in self.files(python_folder):
            if output != picture:
                self.assertEqual(harness.read_bytes(os.path.join(program_folder, output)),
                                 harness.read_bytes(os.path.join(python_folder, output)), output)

    def compare_table(self, table):
        self.output_option = takes_output_option()
        for name, data in table:
            with self.subTest(name):
                self.compare_file(data, name)


# --- A small writer of BMP bytes: each case's header fields named where it is made.

def bmp(width, height, bits, rows=b"", compression=0, colours=0, palette=b"", header=40,
        masks=b"", offset=None, extra=b""):
    """A BMP: the file header, an info header of `header` bytes (40 and more: the Windows
    fields, then `extra`, zeros to its size), `masks` after it, the palette, the rows."""
    if header == 12:
        info = struct.pack("<IHHHH", 12, width, height, 1, bits)
    else:
        info = struct.pack("<IiiHHIIiiII", header, width, height, 1, bits, compression,
                           len(rows), 2835, 3780, colours, 0) + extra
        info += bytes(max(0, header - len(info)))
    start = 14 + len(info) + len(masks) + len(palette)
    head = b"BM" + struct.pack("<IHHI", start + len(rows), 0, 0,
                               start if offset is None else offset)
    return head + info + masks + palette + rows


def quad(*rgb):
    """Palette entries B, G, R, 0 from (r, g, b) triples."""
    return b"".join(bytes((b, g, r, 0)) for r, g, b in rgb)


GREYS16 = quad(*[(i, i, i) for i in range(16)])
BLACK_WHITE = quad((0, 0, 0), (255, 255, 255))
COLOURS = quad((200, 10, 10), (10, 200, 10), (10, 10, 200), (250, 250, 250))


def rows_of(width, height, bits, seed=7):
    stride = (width * bits + 31) // 32 * 4
    return bytes((seed * i * 37 + i // 3) & 255 for i in range(stride * height))


BMP_CASES = [
    ("os2-12.bmp", bmp(5, 3, 8, rows_of(5, 3, 8), header=12,
                       palette=b"".join(bytes((i, 255 - i, i // 2)) for i in range(256)))),
    ("info-24.bmp", bmp(7, 5, 24, rows_of(7, 5, 24))),
    ("info-32.bmp", bmp(7, 5, 32, rows_of(7, 5, 32))),
    ("info-16.bmp", bmp(7, 5, 16, rows_of(7, 5, 16))),
    ("top-down-24.bmp", bmp(7, -5, 24, rows_of(7, 5, 24))),
    ("v4-8.bmp", bmp(9, 4, 8, rows_of(9, 4, 8), header=108, colours=4, palette=COLOURS)),
    ("v5-1.bmp", bmp(19, 4, 1, rows_of(19, 4, 1), header=124, colours=2,
                     palette=quad((90, 0, 0), (0, 240, 240)))),
    ("os2-64-4.bmp", bmp(9, 4, 4, rows_of(9, 4, 4), header=64, colours=4, palette=COLOURS)),
    ("header-52.bmp", bmp(9, 4, 24, rows_of(9, 4, 24), header=52)),
    ("header-56.bmp", bmp(9, 4, 24, rows_of(9, 4, 24), header=56)),
    ("header-cut.bmp", bmp(9, 4, 24, header=124)[:60]),
    ("depth-2.bmp", bmp(9, 4, 2, rows_of(9, 4, 2), colours=4, palette=COLOURS)),
    # Bit fields: the masks Pillow takes, and others.
    ("fields-565.bmp", bmp(7, 3, 16, rows_of(7, 3, 16), compression=3,
                           masks=struct.pack("<III", 0xF800, 0x7E0, 0x1F))),
    ("fields-555.bmp", bmp(7, 3, 16, rows_of(7, 3, 16), compression=3,
                           masks=struct.pack("<III", 0x7C00, 0x3E0, 0x1F))),
    ("fields-444.bmp", bmp(7, 3, 16, rows_of(7, 3, 16), compression=3,
                           masks=struct.pack("<III", 0xF00, 0xF0, 0xF))),
    ("fields-masks-cut.bmp", bmp(7, 3, 16, compression=3, masks=b"\0\xf8\0\0")),
    ("fields-xbgr.bmp", bmp(7, 3, 32, rows_of(7, 3, 32), compression=3,
                            masks=struct.pack("<III", 0xFF000000, 0xFF0000, 0xFF00))),
    ("fields-abgr-v5.bmp", bmp(7, 3, 32, rows_of(7, 3, 32), compression=3, header=124,
                               extra=struct.pack("<IIII", 0xFF000000, 0xFF0000, 0xFF00, 0xFF))),
    ("fields-rgba-v4.bmp", bmp(7, 3, 32, rows_of(7, 3, 32), compression=3, header=108,
                               extra=struct.pack("<IIII", 0xFF, 0xFF00, 0xFF0000, 0xFF000000))),
    ("fields-zero-v4.bmp", bmp(7, 3, 32, rows_of(7, 3, 32), compression=3, header=108)),
    ("fields-8-bit.bmp", bmp(7, 3, 8, rows_of(7, 3, 8), compression=3, masks=bytes(12))),
    ("jpeg-compression.bmp", bmp(7, 3, 24, rows_of(7, 3, 24), compression=4)),
    # Palettes: shorter than the depth (indices past it), longer than 256, cut by the file's
    # end; black and white or a ramp of greys, which Pillow reads as mode 1 or L whatever
    # the depth.
    ("palette-short.bmp", bmp(16, 4, 8, bytes(range(64)), colours=3, palette=COLOURS[:12])),
    ("palette-300.bmp", bmp(4, 2, 8, bytes(8), colours=300, palette=bytes(1200))),
    ("palette-zero-offset.bmp", bmp(6, 2, 8, rows_of(6, 2, 8), colours=4, palette=COLOURS,
                                    offset=0)),
    ("palette-offset-at-header.bmp", bmp(6, 2, 4, bytes(64) + rows_of(6, 2, 4), colours=4,
                                         palette=COLOURS, offset=54)),
    ("palette-cut.bmp", bmp(6, 2, 8, colours=200, palette=COLOURS)),
    ("palette-65537.bmp", bmp(6, 2, 8, rows_of(6, 2, 8), colours=65537)),
    ("black-white-8-bit.bmp", bmp(16, 3, 8, rows_of(16, 3, 8), colours=2, palette=BLACK_WHITE)),
    ("black-white-1-bit.bmp", bmp(21, 3, 1, rows_of(21, 3, 1), colours=2, palette=BLACK_WHITE)),
    ("grey-ramp-4-bit-mapped.bmp", bmp(8, 2, 4, rows_of(8, 2, 4), colours=16, palette=GREYS16)),
    ("grey-ramp-4-bit-cut.bmp", bmp(8, 2, 4, rows_of(8, 2, 4)[:7], colours=16,
                                    palette=GREYS16)),
    ("grey-one-entry-1-bit.bmp", bmp(8, 3, 1, rows_of(8, 3, 1), colours=1,
                                     palette=quad((0, 0, 0)))),
    # Rows: cut short (within a row, within its padding), and none at all.
    ("rows-cut.bmp", bmp(7, 3, 24, rows_of(7, 3, 24)[:53])),
    ("rows-cut-in-padding.bmp", bmp(7, 3, 24, rows_of(7, 3, 24)[:-2])),
    ("rows-none.bmp", bmp(7, 3, 24)),
    ("width-zero.bmp", bmp(0, 3, 24)),
    ("height-zero.bmp", bmp(3, 0, 24)),
    ("width-huge.bmp", bmp(0x7FFFFFFF, 2, 1, bytes(16), colours=2, palette=COLOURS[:8])),
    ("height-huge-top-down.bmp", bmp(3, -0x00FFFFFF, 8, bytes(16), colours=2,
                                     palette=COLOURS[:8])),
    # RLE: runs past the row, deltas (Pillow reads the two bytes after the two it checks),
    # absolute runs (odd RLE4 counts, the 16-bit alignment), a missing end, a cut.
    ("rle8.bmp", bmp(6, 3, 8, b"\x03\x01\x03\x02\x00\x00\x00\x03\x01\x02\x03\x00\x08\x03"
                     b"\x00\x01", compression=1, colours=4, palette=COLOURS)),
    ("rle8-delta.bmp", bmp(6, 4, 8, b"\x02\x01\x00\x02\x09\x09\x01\x01\x02\x03\x00\x00\x06"
                           b"\x02\x00\x01", compression=1, colours=4, palette=COLOURS)),
    ("rle8-delta-cut.bmp", bmp(6, 4, 8, b"\x02\x01\x00\x02\x09\x09\x01", compression=1,
                               colours=4, palette=COLOURS)),
    ("rle8-no-end.bmp", bmp(4, 2, 8, b"\x04\x01\x04\x02", compression=1, colours=4,
                            palette=COLOURS)),
    ("rle8-short.bmp", bmp(4, 3, 8, b"\x04\x01\x00\x00\x02\x02\x00\x01", compression=1,
                           colours=4, palette=COLOURS)),
    ("rle4.bmp", bmp(7, 3, 4, b"\x05\x12\x00\x00\x00\x05\x12\x30\x00\x00\x09\x32\x00\x01",
                     compression=2, colours=4, palette=COLOURS)),
    ("rle8-grey.bmp", bmp(4, 2, 8, b"\x04\x01\x00\x00\x04\x02\x00\x01", compression=1,
                          colours=16, palette=GREYS16)),
    ("rle8-black-white.bmp", bmp(4, 2, 8, b"\x04\x01\x00\x00\x04\x00\x00\x01", compression=1,
                                 colours=2, palette=BLACK_WHITE)),
    ("rle8-24-bit.bmp", bmp(4, 2, 24, b"\x04\x01\x00\x00\x04\x00\x00\x01", compression=1)),
    ("rle8-top-down.bmp", bmp(4, -2, 8, b"\x04\x01\x00\x00\x04\x02\x00\x01", compression=1,
                              colours=4, palette=COLOURS)),
]


# --- Netpbm: headers and rows as text and bytes.

def pnm(magic, *tokens, rows=b"", between=b" "):
    return magic + b"\n" + between.join(tokens) + b"\n" + rows


PNM_CASES = [
    ("p1.pbm", pnm(b"P1", b"5", b"2", rows=b"0 1 0 1 1\n1 0 0 0 0\n")),
    ("p1-no-spaces-comment.pbm", pnm(b"P1", b"5", b"2", rows=b"01011#c\r10000")),
    ("p1-bad-token.pbm", pnm(b"P1", b"5", b"2", rows=b"01012 10000")),
    ("p1-short.pbm", pnm(b"P1", b"5", b"2", rows=b"0101")),
    ("p2.pgm", pnm(b"P2", b"3", b"2", b"100", rows=b"0 49 50 51 100 99\n")),
    ("p2-16.pgm", pnm(b"P2", b"3", b"1", b"1000", rows=b"0 499 500")),
    ("p2-too-large.pgm", pnm(b"P2", b"3", b"1", b"100", rows=b"0 101 5")),
    ("p2-not-a-number.pgm", pnm(b"P2", b"3", b"1", b"100", rows=b"0 x1 5")),
    ("p2-negative.pgm", pnm(b"P2", b"3", b"1", b"100", rows=b"0 -60 5")),
    ("p2-underscore.pgm", pnm(b"P2", b"3", b"1", b"100", rows=b"0 6_0 1_0")),
    ("p2-long-token.pgm", pnm(b"P2", b"3", b"1", b"100", rows=b"0 000000000001 5")),
    ("p2-comments.pgm", pnm(b"P2", b"3", b"1", b"100", rows=b"0 #one\n 60#two\r\n 5 ")),
    ("p2-short.pgm", pnm(b"P2", b"3", b"1", b"100", rows=b"0 60")),
    ("p3.ppm", pnm(b"P3", b"2", b"1", b"15", rows=b"15 15 15 1 2 3")),
    ("p4.pbm", pnm(b"P4", b"10", b"2", rows=b"\x5a\xc0\x33\x40")),
    ("p4-cut.pbm", pnm(b"P4", b"10", b"2", rows=b"\x5a\xc0\x33")),
    ("p5.pgm", pnm(b"P5", b"3", b"2", b"255", rows=bytes((0, 127, 128, 255, 1, 200)))),
    ("p5-maxval-100.pgm", pnm(b"P5", b"3", b"1", b"100", rows=bytes((49, 50, 250)))),
    ("p5-maxval-1000.pgm", pnm(b"P5", b"2", b"1", b"1000", rows=b"\x01\xf3\x01\xf4")),
    ("p5-16.pgm", pnm(b"P5", b"2", b"1", b"65535", rows=b"\x7f\xff\x80\x00")),
    ("p5-cut.pgm", pnm(b"P5", b"3", b"2", b"255", rows=bytes(4))),
    ("p5-scaled-cut.pgm", pnm(b"P5", b"3", b"2", b"100", rows=bytes(4))),
    ("p6.ppm", pnm(b"P6", b"2", b"1", b"255", rows=bytes((255, 0, 0, 0, 255, 0)))),
    ("p6-maxval-7.ppm", pnm(b"P6", b"2", b"1", b"7", rows=bytes((7, 7, 7, 3, 4, 3)))),
    ("p6-16.ppm", pnm(b"P6", b"1", b"1", b"65535", rows=b"\x80\x00\x80\x00\x80\x00")),
    ("maxval-zero.pgm", pnm(b"P5", b"3", b"1", b"0", rows=bytes(3))),
    ("maxval-65536.pgm", pnm(b"P5", b"3", b"1", b"65536", rows=bytes(6))),
    ("header-eof.pgm", b"P5\n3 1"),
    ("header-token-long.pgm", b"P5\n123456789012 1 255\n"),
    ("header-token-not-utf8.pgm", b"P5\n1234567890\xff 1 255\n"),
    ("header-not-a-number.pgm", b"P5\n3x 1 255\n"),
    ("header-comment-in-token.pgm", b"P5\n1#c\n2 1 255\n" + bytes(12)),
    ("width-zero.pgm", pnm(b"P5", b"0", b"1", b"255")),
    ("magic-long.pgm", b"P56 1 1 255\n\0"),
    ("too-large.pbm", pnm(b"P4", b"9999999999", b"9")),
]


# --- Icons: a directory of entries, each a DIB of twice its height with its AND mask, or
# a PNG.

def dib(width, height, bits, colours=b"", rows=None, mask=None, compression=0):
    """An icon's BMP picture: a 40-byte header of twice the height, `colours` (B, G, R, 0
    entries), the colour rows, the AND mask (rows of 32 bits, 1 transparent)."""
    stride = (width * bits + 31) // 32 * 4
    rows = rows_of(width, height, bits) if rows is None else rows
    mask_stride = (width + 31) // 32 * 4
    mask = bytes((0x0F * (i + 1)) & 255 for i in range(mask_stride * height)) if mask is None \
        else mask
    header = struct.pack("<IiiHHIIiiII", 40, width, 2 * height, 1, bits, compression,
                         stride * height, 0, 0, len(colours) // 4, 0)
    return header + colours + rows + mask


def png(width, height, colour, depth, raw_rows, palette=b"", trns=None):
    """A PNG of unfiltered rows (each row's filter byte 0 added here)."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(
            ">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour]
    row_bytes = (width * channels * depth + 7) // 8
    data = b"".join(b"\0" + raw_rows[y * row_bytes:(y + 1) * row_bytes] for y in range(height))
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth,
                                                             colour, 0, 0, 0))
    if palette:
        out += chunk(b"PLTE", palette)
    if trns is not None:
        out += chunk(b"tRNS", trns)
    return out + chunk(b"IDAT", zlib.compress(data)) + chunk(b"IEND", b"")


def ico(*entries, count=None, cut=None):
    """An icon of (width, height, colours, bits, picture[, offset or None, size])
    entries, the pictures one after another."""
    head = struct.pack("<HHH", 0, 1, len(entries) if count is None else count)
    offset = 6 + 16 * len(entries)
    directory, pictures = b"", b""
    for entry in entries:
        width, height, colours, bits, picture = entry[:5]
        at = entry[5] if len(entry) > 5 and entry[5] is not None else offset + len(pictures)
        size = entry[6] if len(entry) > 6 else len(picture)
        directory += struct.pack("<BBBBHHII", width & 255, height & 255, colours, 0, 1, bits,
                                 size, at)
        pictures += picture
    data = head + directory + pictures
    return data if cut is None else data[:cut]


PALETTE4 = quad((200, 10, 10), (10, 200, 10), (10, 10, 200), (250, 250, 250))


ICO_CASES = [
    ("one-8-bit.ico", ico((6, 4, 0, 8, dib(6, 4, 8, PALETTE4)))),
    ("one-1-bit.ico", ico((9, 3, 2, 1, dib(9, 3, 1, quad((0, 0, 0), (255, 255, 255)))))),
    ("one-4-bit-past-palette.ico", ico((9, 3, 16, 4, dib(9, 3, 4, PALETTE4)))),
    ("one-24-bit.ico", ico((5, 3, 0, 24, dib(5, 3, 24)))),
    ("one-32-bit-alpha.ico", ico((5, 3, 0, 32, dib(5, 3, 32)))),
    ("one-32-bit-said-24.ico", ico((5, 3, 0, 24, dib(5, 3, 32)))),
    ("one-24-bit-said-32.ico", ico((5, 3, 0, 32, dib(5, 3, 24)))),
    # The mask is read from the entry's end as its directory entry gives it: past the
    # file's end, and before the file's start (a file's seek, or the converter's own icon's).
    ("mask-cut.ico", ico((5, 3, 0, 24, dib(5, 3, 24), 22, 120))),
    ("mask-before-the-file.ico", ico((200, 3, 0, 24, dib(200, 3, 24), 22, 1))),
    ("mask-before-its-icon.ico", ico((4, 4, 0, 24, dib(4, 4, 24)),
                                     (200, 3, 0, 24, dib(200, 3, 24), None, 50))),
    ("rows-cut.ico", ico((5, 3, 0, 24, dib(5, 3, 24, rows=bytes(20), mask=b"")))),
    ("two-sizes.ico", ico((4, 4, 0, 24, dib(4, 4, 24)), (6, 6, 0, 8, dib(6, 6, 8, PALETTE4)),
                          (6, 6, 0, 4, dib(6, 6, 4, PALETTE4)))),
    ("two-sizes-alike.ico", ico((4, 4, 0, 24, dib(4, 4, 24)), (6, 6, 0, 8, dib(6, 6, 8, PALETTE4)),
                                (6, 6, 0, 8, dib(6, 6, 8, quad((1, 1, 1), (250, 250, 250)))))),
    # Pillow decodes its own entry (the last of those alike) before the converter shows its
    # own (the first): a fault in Pillow's refuses the icon.
    ("two-sizes-pillows-entry-cut.ico", ico((4, 4, 0, 24, dib(4, 4, 24)),
                                            (6, 6, 0, 8, dib(6, 6, 8, PALETTE4)),
                                            (6, 6, 0, 8, dib(6, 6, 8, PALETTE4)[:30]))),
    ("one-size-two-depths.ico", ico((6, 6, 0, 8, dib(6, 6, 8, PALETTE4)),
                                    (6, 6, 0, 24, dib(6, 6, 24)))),
    ("one-size-alike.ico", ico((6, 6, 0, 8, dib(6, 6, 8, PALETTE4)),
                               (6, 6, 0, 8, dib(6, 6, 8, quad((1, 1, 1), (250, 250, 250)))))),
    # Pillow's entry decoded at another size than its directory's takes the place of the
    # first size of Pillow's set of them (CPython's order: (8, 4) before (5, 2)): the two
    # sizes become one, and the converter shows Pillow's entry (the last of the two alike),
    # not its own choice (the first).
    ("pillows-entry-unlike-its-directory.ico",
     ico((8, 4, 0, 32, png(5, 2, 6, 8, b"\0\0\0\xff" * 10)),
         (8, 4, 0, 32, png(5, 2, 6, 8, b"\xff" * 40)),
         (5, 2, 0, 8, dib(5, 2, 8, PALETTE4)))),
    ("size-unlike-its-directory.ico", ico((16, 16, 0, 24, dib(5, 3, 24)))),
    ("two-sizes-one-past-the-end.ico", ico((4, 4, 0, 24, dib(4, 4, 24)),
                                           (6, 6, 0, 24, dib(6, 6, 24), 1000, 100))),
    ("png-rgba.ico", ico((3, 2, 0, 32, png(3, 2, 6, 8, bytes(range(0, 240, 10)))))),
    ("png-palette-trns.ico", ico((4, 1, 0, 8, png(4, 1, 3, 8, bytes((0, 1, 2, 3)),
                                                 palette=bytes((250, 250, 250, 0, 0, 0)),
                                                 trns=b"\0")))),
    ("png-grey16.ico", ico((3, 1, 0, 16, png(3, 1, 0, 16, b"\x7f\xff\x80\x00\xff\xff")))),
    ("png-rgb16.ico", ico((2, 1, 0, 48, png(2, 1, 2, 16, b"\x80\x00" * 3 + b"\x7f\xff" * 3)))),
    ("png-grey2.ico", ico((4, 1, 0, 2, png(4, 1, 0, 2, b"\x1b")))),
    ("png-and-bmp.ico", ico((4, 4, 0, 24, dib(4, 4, 24)),
                            (3, 2, 0, 32, png(3, 2, 6, 8, bytes(range(0, 240, 10)))))),
    ("directory-cut.ico", ico((4, 4, 0, 24, dib(4, 4, 24)), cut=14)),
    ("no-entries.ico", ico(count=0)),
    ("entry-past-the-end.ico", ico((4, 4, 0, 24, b"", 5000, 10))),
]


class BmpSuite(Compared):
    def test_every_file_of_the_bmp_suite(self):
        table = []
        for folder in ("g", "q", "b", "x"):
            for name in sorted(os.listdir(os.path.join(SUITE, folder))):
                if name.endswith(".bmp"):
                    table.append((folder + "-" + name,
                                  harness.read_bytes(os.path.join(SUITE, folder, name))))
        self.assertGreaterEqual(len(table), 90)
        self.compare_table(table)


class MadeBmps(Compared):
    def test_made_bmps(self):
        self.compare_table(BMP_CASES)


class MadePnms(Compared):
    def test_made_netpbm_files(self):
        self.compare_table(PNM_CASES)


class OtherWritersFiles(Compared):
    def test_other_writers_bmp_netpbm_and_icon_files(self):
        # The harness's other writers' pictures of these kinds, each alone, a .bmp with -o
        # (the harness runs them without, and both converters refuse them so).
        missing = [tool for tool in ("convert", "pnmtotiff", "gs") if shutil.which(tool) is None]
        if missing:
            self.skipTest("no " + ", ".join(missing) + " here to make the pictures with")
        made = self.path("made")
        os.mkdir(made)
        subprocess.run(["bash", harness.OTHER_WRITERS, made], capture_output=True, check=True)
        table = [(name, harness.read_bytes(os.path.join(made, name))) for name in self.files(made)
                 if name.endswith((".bmp", ".ico", ".pbm", ".pgm", ".ppm", ".pnm"))]
        self.assertGreaterEqual(len(table), 20)
        self.compare_table(table)


class MadeIcons(Compared):
    def test_made_icons(self):
        self.compare_table(ICO_CASES)


if __name__ == "__main__":
    harness.TOBMP, harness.PROGRAM = (os.path.abspath(path) for path in sys.argv[1:3])
    harness.table.TOBMP = harness.TOBMP
    del sys.argv[1:3]
    unittest.main(verbosity=2)
