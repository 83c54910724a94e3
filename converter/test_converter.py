"""bwtally-tobmp in C++ against the Python converter, the reference until the switch: every
picture of the Python converter's tables and of other writers converted by both, their
outputs compared byte for byte, and their refusal lines word for word.

Usage: /usr/bin/python3 test_converter.py TOBMP PROGRAM [unittest arguments]
  TOBMP  the Python converter; PROGRAM  the C++ converter.

The Windows build runs under an emulator (Wine): BWTALLY_EMULATOR holds the command that
starts it ("|" between its words). Its lines end in CR LF, and are compared as the Python
converter's LF once every line is seen to end so. BWTALLY_GHOSTSCRIPT_STANDIN names the
stand-in for gswin64c.exe (converter/testing/ghostscript_standin.cpp), put on its Path.
"""

import atexit
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tobmp"))

try:
    import test_tobmp as table
except ImportError:
    print("skipped: no Pillow for this Python (Debian: apt install python3-pil)")
    sys.exit(77)

TOBMP = PROGRAM = None
OTHER_WRITERS = os.path.join(HERE, "other_writers.sh")


def run_python(args, cwd):
    return subprocess.run([sys.executable, TOBMP] + args, cwd=cwd, capture_output=True,
                          preexec_fn=table.default_stop_signals)


EMULATOR = [word for word in os.environ.get("BWTALLY_EMULATOR", "").split("|") if word]


def emulated_environment():
    """The environment of the program under the emulator: Wine quiet, and the Ghostscript
    stand-in as gswin64c.exe in a folder of its own on its Path."""
    environment = dict(os.environ, WINEDEBUG="-all")
    standin = os.environ.get("BWTALLY_GHOSTSCRIPT_STANDIN")
    if standin:
        folder = tempfile.mkdtemp(prefix="bwtally-gs-")
        atexit.register(shutil.rmtree, folder, True)
        shutil.copyfile(standin, os.path.join(folder, "gswin64c.exe"))
        environment["WINEPATH"] = "Z:" + folder.replace("/", "\\")
    return environment


PROGRAM_ENVIRONMENT = emulated_environment() if EMULATOR else None


def as_lf(data):
    """A Windows program's lines as LF: only when each ends in CR LF, so that one that ends
    in LF alone still differs."""
    if b"\n" in data.replace(b"\r\n", b""):
        return data
    return data.replace(b"\r\n", b"\n")


def run_program(args, cwd):
    result = subprocess.run(EMULATOR + [PROGRAM] + args, cwd=cwd, capture_output=True,
                            preexec_fn=table.default_stop_signals, env=PROGRAM_ENVIRONMENT)
    if EMULATOR:
        result.stdout, result.stderr = as_lf(result.stdout), as_lf(result.stderr)
    return result


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def pictures_of(made):
    """The picture names a case of either table made."""
    if made is None:
        return []
    if isinstance(made, tuple):
        return [made[0]]
    return [picture for picture, _ in made]


def refusals_of(stderr):
    """Each picture's refusal line, from a run over many."""
    found = {}
    for line in stderr.decode("utf-8", "replace").splitlines():
        parts = line.split(": ", 2)
        if len(parts) == 3:
            found[parts[1]] = parts[2]
    return found


class Scratch(table.Scratch):
    def files(self, folder=None):
        return sorted(os.listdir(folder or self.folder))

    def compare(self, picture, python_folder, program_folder):
        """Both converters on `picture`, each in its own copy of the folder: the same
        status, lines and files, byte for byte."""
        expected = run_python([picture], python_folder)
        got = run_program([picture], program_folder)
        self.assertEqual((got.returncode, got.stderr.decode("utf-8", "replace")),
                         (expected.returncode, expected.stderr.decode("utf-8", "replace")))
        self.assertEqual(got.stdout, expected.stdout)
        for name in expected.stdout.decode().split():
            want = read_bytes(os.path.join(python_folder, name))
            data = read_bytes(os.path.join(program_folder, name))
            if data != want and data[:62] == want[:62]:
                wrong = [(x, y) for y, (a, b) in enumerate(zip(table.read_rows(data),
                                                              table.read_rows(want)))
                         for x in range(len(b)) if a[x] != b[x]]
                self.fail(f"{name}: {len(wrong)} pixels differ, first {wrong[:8]}")
            self.assertEqual(data[:62], want[:62], f"{name}: headers")
            self.assertEqual(data, want, name)
        self.assertEqual(self.files(program_folder), self.files(python_folder))

    def compare_cases(self, cases):
        python_folder, program_folder = self.path("python"), self.path("program")
        for case in cases:
            for folder in (python_folder, program_folder):
                shutil.rmtree(folder, ignore_errors=True)
            os.mkdir(python_folder)
            made = case(python_folder)
            shutil.copytree(python_folder, program_folder)
            for picture in pictures_of(made):
                with self.subTest(case=case.__name__, picture=picture):
                    self.compare(picture, python_folder, program_folder)


# The pictures the Python converter refuses only because Pillow can't read their samples
# whole: this converter reads them by the format's definition, checked below (ByDefinition)
# on pages whose right answer is known by construction.
CONVERTED_BY_DEFINITION = {"tiff_of_half_floats", "tiff_of_16_bit_cmyk",
                           "tiff_of_16_bit_associated_alpha"}


class SameBytes(Scratch):
    def test_every_picture_of_both_tables(self):
        self.compare_cases(table.CASES + table.EXACT_CASES)

    def test_hostile_files_as_the_python_converter_takes_them(self):
        # Refused in the same line, within 10 s, with nothing left; or the same bytes.
        # Those refused in their decoder's words: refused in one line, nothing left.
        python_folder, program_folder = self.path("python"), self.path("program")
        for case in table.HOSTILE_CASES + table.LARGE_HOSTILE_CASES:
            if case.__name__ in CONVERTED_BY_DEFINITION:
                continue
            for folder in (python_folder, program_folder):
                shutil.rmtree(folder, ignore_errors=True)
            os.mkdir(python_folder)
            picture, reason = case(python_folder)
            shutil.copytree(python_folder, program_folder)
            with self.subTest(case.__name__):
                began = time.monotonic()
                if case in table.DECODERS_WORDS:
                    result = run_program([picture], program_folder)
                    self.assertEqual((result.returncode, result.stdout), (1, b""))
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                    self.assertEqual(self.files(program_folder), [picture])
                    continue
                self.compare(picture, python_folder, program_folder)
                if reason is not None:
                    self.assertLess(time.monotonic() - began, 20)  # both converters' runs
                    self.assertEqual(self.files(program_folder), [picture])


def half(value):
    """A 16-bit IEEE half float's bits."""
    return struct.unpack("<H", struct.pack("<e", value))[0]


def u16s(*values):
    return struct.pack(f"<{len(values)}H", *values)


# Each page one row, its pixels' samples as stored and the rule's answer a pixel (1 black).
# Half floats: black below one half, NaN white. 16-bit CMYK by the formula
# R = (65535 - C)(65535 - K) / 65535: K = 32767 leaves 32768 (white), 32768 leaves 32767.
# 16-bit associated alpha over white: each colour plus 65535 - alpha. (Full cyan alone is
# light: 587 G + 114 B.)
BY_DEFINITION = [
    ("half.tif", dict(bits=16, photometric=1, format=3),
     u16s(half(0.5), 0x37FF, 0x7E00, half(1.0), 0, half(-1.0)), "010011"),
    ("cmyk16.tif", dict(bits=16, samples=4, photometric=5),
     u16s(0, 0, 0, 0, 0, 0, 0, 65535, 0, 0, 0, 32767, 0, 0, 0, 32768, 65535, 0, 0, 0), "01010"),
    ("assoc16.tif", dict(bits=16, samples=4, photometric=2, raw=[(338, 3, 1, 1)]),
     u16s(0, 0, 0, 0, 0, 0, 0, 65535, 32768, 32768, 32768, 65535, 0, 0, 0, 32768, 0, 0, 0,
          32767), "01010"),
]


class ByDefinition(Scratch):
    def test_samples_pillow_cant_read_whole_by_the_format_s_definition(self):
        for name, page, data, expected in BY_DEFINITION:
            with self.subTest(name):
                table.tiff_pages(self.path(name), [dict(width=len(expected), height=1,
                                                        data=data, **page)])
                result = run_program([name], self.folder)
                stem = os.path.splitext(name)[0]
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (0, f"{stem}.bmp\n".encode(), b""))
                rows = table.read_rows(read_bytes(self.path(stem + ".bmp")))
                self.assertEqual("".join("1" if black else "0" for black in rows[0]), expected)


# Kinds Pillow reads and this converter does not, each written by Pillow: refused in one
# line that says how to convert them, where the Python converter converts them.
RARER_KINDS = [("scan.tga", "TGA", {}), ("scan.pcx", "PCX", {}), ("scan.sgi", "SGI", {}),
               ("scan.dds", "DDS", {}), ("scan.icns", "ICNS", {}), ("scan.xbm", "XBM", {})]


class RarerKinds(Scratch):
    def test_kinds_pillow_reads_are_refused_with_a_way_to_convert_them(self):
        page = table.page_with_square()
        for name, kind, options in RARER_KINDS:
            with self.subTest(name):
                if name.endswith(".xbm"):
                    page.convert("1").save(self.path(name), **options)
                elif name.endswith(".icns"):
                    page.convert("RGB").resize((16, 16)).save(self.path(name), **options)
                else:
                    page.convert("RGB").save(self.path(name), **options)
                self.assertEqual(run_python([name], self.folder).returncode, 0)
                os.unlink(self.path(os.path.splitext(name)[0] + ".bmp"))
                result = run_program([name], self.folder)
                self.assertEqual((result.returncode, result.stdout, result.stderr.decode()),
                                 (1, b"", f"bwtally-tobmp: {name}: a picture of a kind "
                                          f"bwtally-tobmp does not read ({kind}): convert it "
                                          f"to PNG first, with ImageMagick say: magick "
                                          f"PICTURE OUT.png\n"))
                self.assertEqual(self.files(), [name])
                os.unlink(self.path(name))


# Pages whose BMP bwtally could not count, in a few bytes each: refused from the header,
# before any row is decoded (a side past 2^31 - 1 would wrap in the BMP's header).
BEYOND_BWTALLY = [
    ("wide.tif", dict(width=3000000000, height=1, bits=1, photometric=1, data=bytes(8),
                      tags={259: 8}),
     "a page of 3000000000 x 1 pixels, and a BMP that bwtally counts is at most 2147483647 "
     "pixels a side"),
    ("tall.tif", dict(width=1, height=2147483648, bits=1, photometric=1, data=bytes(8),
                      tags={259: 8}),
     "a page of 1 x 2147483648 pixels makes a BMP of 8589934654 bytes, and bwtally counts "
     "files under 2 GiB (2147483648 bytes)"),
]


class Boundaries(Scratch):
    def test_a_page_bwtally_cannot_count_is_refused_before_anything_is_written(self):
        for name, page, line in BEYOND_BWTALLY:
            with self.subTest(name):
                table.tiff_pages(self.path(name), [page])
                result = run_program([name], self.folder)
                self.assertEqual((result.returncode, result.stdout, result.stderr.decode()),
                                 (1, b"", f"bwtally-tobmp: {name}: {line}\n"))
                self.assertEqual(self.files(), [name])
                os.unlink(self.path(name))


class Compositing(Scratch):
    def test_gif_frames_with_transparency_and_each_disposal(self):
        # Frames over a transparent or an opaque first frame, cropped, with disposal to the
        # background (2) and to the previous frame (3), and a frame that names no method.
        from PIL import Image, ImageDraw

        python_folder = self.path("python")
        os.mkdir(python_folder)
        # Index 2 is a dark grey: a first frame transparent in it shows white; the screen's
        # background is index 3, a red that the rule makes black.
        palette = [255, 255, 255, 0, 0, 0, 90, 90, 90, 200, 30, 30]
        for transparency in (0, 2, None):
            for disposal in (1, 2, 3, (2, 0, 3)):
                frames = []
                for n in range(3):
                    frame = Image.new("P", (24, 16), 0)
                    frame.putpalette(palette)
                    ImageDraw.Draw(frame).rectangle((2 + 6 * n, 3, 7 + 6 * n, 12), fill=1 + n)
                    frames.append(frame)
                name = f"d{disposal if isinstance(disposal, int) else 'x'}t{transparency}.gif"
                options = dict(save_all=True, append_images=frames[1:], duration=100,
                               disposal=list(disposal) if isinstance(disposal, tuple) else disposal,
                               background=3)
                if transparency is not None:
                    options["transparency"] = transparency
                frames[0].save(os.path.join(python_folder, name), **options)
        program_folder = self.path("program")
        shutil.copytree(python_folder, program_folder)
        for picture in self.files(python_folder):
            with self.subTest(picture):
                self.compare(picture, python_folder, program_folder)

    def test_resolutions_as_each_format_stores_them(self):
        # PNG's pHYs, JPEG's JFIF and EXIF, TIFF's tags, an icon's largest picture, and a
        # BMP's header (with -o).
        python_folder = self.path("python")
        os.mkdir(python_folder)
        page = table.page_with_square()
        page.save(os.path.join(python_folder, "none.png"))
        page.save(os.path.join(python_folder, "dpi.png"), dpi=(150, 300))
        page.save(os.path.join(python_folder, "jfif.jpg"), dpi=(200, 100), quality=100)
        exif = page.getexif()
        exif[0x0112] = 1
        page.save(os.path.join(python_folder, "exif.jpg"), exif=exif, quality=100)
        page.save(os.path.join(python_folder, "none.tif"))
        page.save(os.path.join(python_folder, "cm.tif"), dpi=(118.11, 236.22))
        page.save(os.path.join(python_folder, "dpi.gif"))
        icon = table.page_with_square(size=(100, 100)).convert("RGBA")
        icon.save(os.path.join(python_folder, "icon.ico"), sizes=[(16, 16), (100, 100), (48, 48)])
        page.save(os.path.join(python_folder, "in.bmp"), dpi=(300, 300))
        program_folder = self.path("program")
        shutil.copytree(python_folder, program_folder)
        for picture in self.files(python_folder):
            if picture.endswith(".bmp"):
                continue
            with self.subTest(picture):
                self.compare(picture, python_folder, program_folder)
        expected = run_python(["-o", "out.bmp", "in.bmp"], python_folder)
        got = run_program(["-o", "out.bmp", "in.bmp"], program_folder)
        self.assertEqual((got.returncode, got.stdout, got.stderr),
                         (expected.returncode, expected.stdout, expected.stderr))
        self.assertEqual(read_bytes(os.path.join(program_folder, "out.bmp")),
                         read_bytes(os.path.join(python_folder, "out.bmp")))


# The Python converter's refusals of samples Pillow can't read whole, and how ImageMagick
# makes a twin of such a picture that Pillow reads (8-bit CMYK; 32-bit floats, which hold
# every half float exactly): this converter's page must be the Python converter's page of
# the twin.
WEAK_DECODER_TWINS = {
    "16-bit CMYK samples, which Pillow reads only at 8 bits": ["-depth", "8"],
    "16-bit floating-point samples, which not every Pillow reads (9.x does not)":
        ["-depth", "32", "-define", "quantum:format=floating-point"],
}


class OtherWriters(Scratch):
    def check_by_its_twin(self, picture, twin, python_folder, program_folder):
        stem = os.path.splitext(picture)[0]
        subprocess.run(["convert", os.path.join(python_folder, picture)] + twin +
                       [os.path.join(python_folder, "twin.tif")], check=True)
        run_python(["-f", "twin.tif"], python_folder)
        self.assertEqual(read_bytes(os.path.join(program_folder, stem + ".bmp")),
                         read_bytes(os.path.join(python_folder, "twin.bmp")), picture)

    def test_other_writers_pictures_as_the_python_converter_writes_them(self):
        missing = [tool for tool in ("convert", "pnmtotiff", "gs") if shutil.which(tool) is None]
        if missing:
            self.skipTest("no " + ", ".join(missing) + " here to make the pictures with")
        made = self.path("made")
        os.mkdir(made)
        subprocess.run(["bash", OTHER_WRITERS, made], capture_output=True, check=True)
        pictures = [p for p in self.files(made)
                    if not p.endswith((".pdf", ".ps", ".eps"))] if os.environ.get(
                        "BWTALLY_NO_DOCUMENTS") else self.files(made)
        self.assertGreaterEqual(len(pictures), 150)
        python_folder, program_folder = self.path("python"), self.path("program")
        shutil.copytree(made, python_folder)
        shutil.copytree(made, program_folder)
        expected = refusals_of(run_python(["-j", "4"] + pictures, python_folder).stderr)
        got = refusals_of(run_program(pictures, program_folder).stderr)
        for picture in pictures:
            with self.subTest(picture):
                twin = WEAK_DECODER_TWINS.get(expected.get(picture))
                if twin is not None and picture not in got:
                    self.check_by_its_twin(picture, twin, python_folder, program_folder)
                    continue
                self.assertEqual(got.get(picture), expected.get(picture))
                stem = os.path.splitext(picture)[0]
                outputs = [n for n in self.files(python_folder)
                           if n.endswith(".bmp") and (n == stem + ".bmp" or
                                                      n.startswith(stem + "-"))]
                for name in outputs:
                    self.assertEqual(read_bytes(os.path.join(program_folder, name)),
                                     read_bytes(os.path.join(python_folder, name)), name)


if __name__ == "__main__":
    TOBMP, PROGRAM = (os.path.abspath(path) for path in sys.argv[1:3])
    table.TOBMP = TOBMP
    del sys.argv[1:3]
    unittest.main(verbosity=2)
