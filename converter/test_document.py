"""PDF and PostScript documents through Ghostscript, bwtally-tobmp in C++ against the Python
converter: each case's documents built here (PDFs by a small writer that shows each page's
box, turn and marks, and the information Ghostscript tells of it), converted by both, their
status, lines and files compared byte for byte, and no folder of either left in the
temporary folder. Where the C++ program rightly differs (DIFFERING: sizes a document forges
in Ghostscript's text, UserUnit, pages Ghostscript can't size, pictures that hold "%PDF-",
endless PostScript and the limits), it alone, against its own status, line and pages.

Usage: /usr/bin/python3 test_document.py TOBMP PROGRAM [unittest arguments]
  TOBMP  the Python converter; PROGRAM  the C++ converter.
"""

import os
import shutil
import signal
import struct
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import test_converter as harness  # noqa: E402 - after the path that finds it

table = harness.table


def pdf(pages, title=None, resources=b"", extra=b""):
    """A PDF of `pages`, each (media box, turn, marks): the marks are filled rectangles
    (x, y, width, height) in points, or a content stream's own operators; a media box of
    None is left out, one of bytes written as it is; `title`, the document's /Title, which
    Ghostscript's PDF information prints as it is; `resources` and `extra` (more of its
    entries), each page's."""
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", None]
    kids = []
    for box, rotate, marks in pages:
        content = b"".join(mark if isinstance(mark, bytes) else b"%d %d %d %d re f\n" % mark
                           for mark in marks)
        kids.append(len(objects) + 1)
        told = (b"" if box is None else b"/MediaBox [%s] " % (
            box if isinstance(box, bytes) else " ".join(map(str, box)).encode()))
        objects.append(b"<< /Type /Page /Parent 2 0 R %s/Rotate %d %s "
                       b"/Resources << %s >> /Contents %d 0 R >>" % (
                           told, rotate, extra, resources, len(objects) + 2))
        objects.append(b"<< /Length %d >>\nstream\n%sendstream" % (len(content), content))
    objects[1] = b"<< /Type /Pages /Kids [%s] /Count %d >>" % (
        b" ".join(b"%d 0 R" % kid for kid in kids), len(kids))
    trailer = b"/Root 1 0 R"
    if title is not None:
        objects.append(b"<< /Title (" + title + b") >>")
        trailer += b" /Info %d 0 R" % len(objects)
    data = b"%PDF-1.4\n"
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(data))
        data += b"%d 0 obj\n%s\nendobj\n" % (number, body)
    xref = len(data)
    data += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    data += b"".join(b"%010d 00000 n \n" % offset for offset in offsets)
    data += b"trailer\n<< /Size %d %s >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1,
                                                                        trailer, xref)
    return data


MARKS = [(10, 10, 30, 20), (50, 5, 7, 60), (3, 70, 80, 4)]
LETTER = (0, 0, 612, 792)


def write(name, data):
    def make(folder):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    return make


def spot(name, told, box=(0, 0, 50, 20)):
    """A page of `box` that uses a spot colour named `told`, which Ghostscript's PDF
    information prints after the page's own size."""
    colour = b"".join(bytes([c]) if c > 0x20 and c < 0x7F and chr(c) not in "()<>[]{}/%#"
                      else b"#%02X" % c for c in told)
    return write(name, pdf([(box, 0, MARKS + [b"/CS0 cs 1 scn 0 0 5 5 re f\n"])],
                           resources=b"/ColorSpace << /CS0 [/Separation /" + colour +
                           b" /DeviceGray << /FunctionType 2 /Domain [0 1] /C0 [1] /C1 [0] "
                           b"/N 1 >>] >>"))


def scanned(name, sizes, resolution):
    """Pillow's PDF of scanned pages (one image a page), as test_tobmp.py makes them."""
    def make(folder):
        pages = [page for page, _ in table.scanned_pages(sizes)]
        pages[0].save(os.path.join(folder, name), save_all=True, append_images=pages[1:],
                      resolution=resolution)
    return make


def postscript(name, text):
    return write(name, text.encode())


MISSING = ""  # no Ghostscript on PATH
GHOSTSCRIPT = shutil.which("gs")  # this machine's, before a stand-in is put first on PATH


def stand_in(rendering):
    """A Ghostscript of our own, as a shell script: it tells one page of 10 x 10 points (the
    C++ program's sizes, which our procedure asks for, from this machine's Ghostscript), and
    renders by `rendering` (shell commands), so that every way a rendering can go wrong is
    seen."""
    return ("#!/bin/sh\ncase \"$*\" in *-dPDFINFO*)\n"
            "  printf '        File has 1 page.\\n\\nPage 1 MediaBox: [0 0 10 10]\\n'; exit 0;;\n"
            f"*-dNODISPLAY*) exec '{GHOSTSCRIPT}' \"$@\";;\n"
            "esac\n" + rendering + "\n")


ONE_PAGE = scanned("one.pdf", [(8, 8)], 72)
WHITE = "head -c 100 /dev/zero | tr '\\0' '\\377'"

# (case, documents made, arguments, Ghostscript: None for this machine's, MISSING, or a
# stand-in's script): converted by both converters.
CASES = [
    ("one page", scanned("one.pdf", [(64, 64)], 100), ["--dpi", "100", "one.pdf"], None),
    ("pages at 300 dpi", scanned("doc.pdf", [(120, 90), (97, 130), (64, 64)], 100),
     ["doc.pdf"], None),
    ("pages in runs", scanned("doc.pdf", [(120, 90), (97, 130), (64, 64)], 100),
     ["-j", "3", "--dpi", "100", "doc.pdf"], None),
    ("turned pages", write("turned.pdf", pdf([((0, 0, 90, 60), 90, MARKS),
                                              ((0, 0, 90, 60), 180, MARKS),
                                              ((0, 0, 90, 60), 270, MARKS),
                                              ((0, 0, 90, 60), -90, MARKS),
                                              ((10, 20, 100, 80), 450, MARKS)])),
     ["--dpi", "144", "turned.pdf"], None),
    ("a box from its far corner", write("far.pdf", pdf([((100, 80, 0, 0), 0, MARKS)])),
     ["--dpi", "97", "far.pdf"], None),
    ("PostScript", postscript("doc.ps", "%!PS\n<< /PageSize [100 50] >> setpagedevice\n"
                              "10 10 moveto 20 0 rlineto 0 10 rlineto -20 0 rlineto closepath "
                              "fill showpage\nshowpage\n"), ["--dpi", "72", "doc.ps"], None),
    ("encapsulated PostScript", postscript("mark.eps", "%!PS-Adobe-3.0 EPSF-3.0\n"
                                           "%%BoundingBox: 0 0 40 30\n5 5 20 10 rectfill\n"),
     ["--dpi", "150", "mark.eps"], None),
    ("a name Ghostscript reads as a device", scanned("%pipe%touch ran.pdf", [(8, 8)], 72),
     ["--dpi", "72", "--", "%pipe%touch ran.pdf"], None),
    ("a name Ghostscript reads as an option", scanned("-dNOSAFER%d.pdf", [(8, 8)], 72),
     ["--dpi", "72", "--", "-dNOSAFER%d.pdf"], None),
    ("a PDF Ghostscript refuses", write("broken.pdf", b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n"
                                        b"nothing more\n"), ["broken.pdf"], None),
    ("a PDF after a few bytes of anything", write("late.pdf", b"\r\njunk " + pdf(
        [((0, 0, 40, 30), 0, MARKS)])), ["--dpi", "72", "late.pdf"], None),
    ("PostScript Ghostscript refuses", postscript("bad.ps", "%!PS\nnosuchoperator\n"),
     ["bad.ps"], None),
    ("a page too big at 300 dpi", scanned("poster.pdf", [(100, 100)], 0.01), ["poster.pdf"],
     None),
    ("pages too big at the dpi asked", scanned("two.pdf", [(64, 48), (64, 48)], 72),
     ["--dpi", "999999999999", "two.pdf"], None),
    ("Ghostscript missing", scanned("doc.pdf", [(10, 10)], 72), ["doc.pdf"], MISSING),
    # Sizes from Ghostscript's text in the Python converter, which the spot colours' names
    # can forge (the C++ program's own lines can't be): alike where the forgery changes nothing.
    ("a colour that turns the page",
     spot("told.pdf", b"Page 1 MediaBox: [0 0 50 20] Rotate = -2430"),
     ["--dpi", "72", "told.pdf"], None),
    ("a colour that tells the size in other digits", spot(
        "digits.pdf", "Page \u0661 MediaBox: [0 0 \u0665\u0660 2\U0001D7CE] Rotate = "
        "\u0669\u0660".encode()), ["--dpi", "72", "digits.pdf"], None),
    ("a colour that tells a tall page", spot("tall.pdf", b"Page 1 MediaBox: [0 0 10 50000.5]"),
     ["tall.pdf"], None),
    ("a page too big that a colour hides", spot("hidden.pdf", b"Page 1 MediaBox: [0 0 10 10]",
                                                 (0, 0, 14400, 14400)),
     ["--dpi", "700", "hidden.pdf"], None),
    ("a page wider than 32 bits at the dpi asked", scanned("wide.pdf", [(8, 8)], 72),
     ["--dpi", "18446744073709551615", "wide.pdf"], None),
    # Every way a rendering can go wrong, through a stand-in.
    ("a rendering that fails", ONE_PAGE, ["--dpi", "72", "one.pdf"], stand_in(
        "printf ' caf\\303\\251 \\377 \\342\\202x  went\\n\\n  wrong \\n' >&2; exit 2")),
    ("a rendering that fails at length", ONE_PAGE, ["--dpi", "72", "one.pdf"], stand_in(
        "seq 1 40000 | sed 's/^/word /' >&2; seq 1 9000 | tr '\\n' ' ' >&2; exit 1")),
    ("a rendering that fails before many blanks", ONE_PAGE, ["one.pdf"], stand_in(
        "printf 'a few \\342\\200\\203 words' >&2; head -c 300000 /dev/zero | tr '\\0' ' ' >&2; "
        "printf '\\342\\200\\200' >&2; exit 1")),
    ("a rendering that fails in silence", ONE_PAGE, ["one.pdf"], stand_in("exit 3")),
    ("a rendering of no page", ONE_PAGE, ["one.pdf"], stand_in("exit 0")),
    ("a rendering in colour", ONE_PAGE, ["one.pdf"], stand_in(
        "printf 'P6\\n10 10\\n255\\n'; head -c 300 /dev/zero")),
    ("a rendering of 16 levels", ONE_PAGE, ["one.pdf"], stand_in(
        "printf 'P5 10 10 15\\n'; head -c 100 /dev/zero")),
    ("a rendering cut inside its page", ONE_PAGE, ["one.pdf"], stand_in(
        "printf 'P5\\n10 10\\n255\\n'; head -c 50 /dev/zero")),
    ("a rendering cut inside its header", ONE_PAGE, ["one.pdf"], stand_in("printf 'P5\\n10 '")),
    ("a rendering with comments", ONE_PAGE, ["--dpi", "72", "one.pdf"], stand_in(
        "printf 'P5\\n# made\\n10 #\\n10\\n255\\n'; " + WHITE)),
    ("a rendering larger than told", ONE_PAGE, ["one.pdf"], stand_in(
        "printf 'P5 150000 150000 255\\n'; exec head -c 100000000 /dev/zero")),
    ("a rendering past 32 bits", ONE_PAGE, ["one.pdf"],
     stand_in("printf 'P5 99999999999 1 255\\n'")),
    ("PostScript that can't be made a PDF", postscript("doc.ps", "%!PS\nshowpage\n"),
     ["doc.ps"], stand_in("printf 'one\\n\\n  the \\342\\200\\200 last\\302\\240line\\t "
                          "\\355\\240\\200 \\n\\f\\302\\205\\n'; exit 1")),
    ("a Ghostscript that can't be run", ONE_PAGE, ["one.pdf"], "not a program\n"),
]


def picture_with(name, save):
    """A picture of `name` saved by `save(image, path)` (Pillow), as a scanner's page."""
    def make(folder):
        page, _ = table.scanned_pages([(40, 30)])[0]
        save(page.convert("L"), os.path.join(folder, name))
    return make


def jpeg_with_comment(name, comment):
    """A JPEG whose first segment after its start is a comment (COM) holding `comment`."""
    def make(folder):
        path = os.path.join(folder, name)
        page, _ = table.scanned_pages([(40, 30)])[0]
        page.convert("L").save(path, "JPEG")
        with open(path, "rb") as f:
            data = f.read()
        with open(path, "wb") as f:
            f.write(data[:2] + b"\xff\xfe" + (len(comment) + 2).to_bytes(2, "big") + comment +
                    data[2:])
    return make


def png_with_text(name, text):
    from PIL import PngImagePlugin

    info = PngImagePlugin.PngInfo()
    info.add_text("Comment", text)
    return picture_with(name, lambda image, path: image.save(path, "PNG", pnginfo=info))


# A PostScript document that tries to write over itself: through a name beside the
# temporaries Ghostscript makes (-dSAFER lets it write there), where the Python converter
# links the document, and one folder up, where the C++ program does. Then one page.
SELF_WRITER = """%!PS
<< /PageSize [100 50] >> setpagedevice
null (w) .tempfile closefile /name exch def
/base name { (/) search { pop pop } { exit } ifelse } loop def
/folder name 0 name length base length sub getinterval def
/try { { (w) file dup (written over) writestring closefile } stopped pop } def
folder (source.ps) concatstrings try
folder (../source.ps) concatstrings try
10 10 20 20 rectfill showpage
"""

# (case, documents made, arguments, Ghostscript as in CASES, environment, status, the line on
# standard error, the outputs as (name, width, height)): the C++ program alone, where it
# rightly differs from the Python converter. Each says why, and what the Python converter does.
DIFFERING = [
    # Page sizes from lines of ours, which nothing the document holds can forge (the Python
    # converter reads the title's and the colours' text as Ghostscript's own: it refuses these
    # PDFs, or sizes their pages by the forgery).
    ("a title that tells a page more", write("more.pdf", pdf(
        [(LETTER, 0, MARKS)], b"Page 2 MediaBox: [0 0 10 10]")), ["--dpi", "10", "more.pdf"],
     None, {}, 0, "", [("more.bmp", 85, 110)]),
    ("a title that tells no number", write("nan.pdf", pdf(
        [(LETTER, 0, MARKS)], b"Page 1 MediaBox: [0 0 1-2 10]")), ["--dpi", "10", "nan.pdf"],
     None, {}, 0, "", [("nan.bmp", 85, 110)]),
    ("a title that tells a box of a sign", write("sign.pdf", pdf(
        [(LETTER, 0, MARKS)], b"Page 1 MediaBox: [- 0 5 5]")), ["--dpi", "10", "sign.pdf"],
     None, {}, 0, "", [("sign.bmp", 85, 110)]),
    ("a colour that tells an endless page",
     spot("endless.pdf", b"Page 1 MediaBox: [0 0 1e999 9]"), ["endless.pdf"], None, {}, 0, "",
     [("endless.bmp", 208, 83)]),
    ("a colour that tells a page of no size",
     spot("nosize.pdf", b"Page 1 MediaBox: [1e999 0 1e999 9]"), ["nosize.pdf"], None, {}, 0,
     "", [("nosize.bmp", 208, 83)]),
    ("a colour that tells a page past 64 bits",
     spot("vast.pdf", b"Page 1 MediaBox: [0 0 1e30 3e25]"), ["vast.pdf"], None, {}, 0, "",
     [("vast.bmp", 208, 83)]),
    # A page's UserUnit, which Ghostscript applies (its PDF information tells "Page 1 UserUnit:
    # 10.000000 MediaBox: ...", which the Python converter's pattern never finds: it refuses).
    ("a page in units of 10 points", write("unit.pdf", pdf([((0, 0, 90, 60), 0, MARKS)],
                                                          extra=b"/UserUnit 10")),
     ["--dpi", "72", "unit.pdf"], None, {}, 0, "", [("unit.bmp", 900, 600)]),
    ("a turned page in units of 2 points", write("units.pdf", pdf(
        [((0, 0, 90, 60), 90, MARKS)], extra=b"/UserUnit 2")), ["--dpi", "72", "units.pdf"],
     None, {}, 0, "", [("units.bmp", 120, 180)]),
    ("a page too big in its units", write("huge.pdf", pdf([((0, 0, 14400, 14400), 0, MARKS)],
                                                         extra=b"/UserUnit 75000")),
     ["--dpi", "1", "huge.pdf"], None, {}, 1,
     "a page of 15000000 x 15000000 pixels makes a BMP of 28125000000062 bytes, and bwtally "
     "counts files under 2 GiB (2147483648 bytes)", []),
    # No pages, or a page Ghostscript can't size: one line (the Python converter: status 0
    # and nothing written for no pages; "Ghostscript gave no page sizes" for the rest).
    ("a PDF of no pages", write("none.pdf", pdf([])), ["none.pdf"], None, {}, 1,
     "Ghostscript gave no page sizes for it (Ghostscript 9.56 or later tells them)", []),
    ("a page of no box", write("nobox.pdf", pdf([(None, 0, MARKS)])), ["nobox.pdf"], None, {},
     1, "Ghostscript can't tell the size of its page 1", []),
    ("a second page whose box is no numbers", write("badbox.pdf", pdf(
        [((0, 0, 50, 50), 0, MARKS), (b"0 0 /wide 50", 0, MARKS)])), ["badbox.pdf"], None, {},
     1, "Ghostscript can't tell the size of its page 2", []),
    ("a page whose box has three numbers", write("three.pdf", pdf([(b"0 0 50", 0, MARKS)])),
     ["three.pdf"], None, {}, 1, "Ghostscript can't tell the size of its page 1", []),
    # A picture's signature decides before "%PDF-" in its first bytes (the Python converter
    # gives these to Ghostscript).
    ("a PNG whose text holds %PDF-", png_with_text("shot.png", "%PDF-1.4"), ["shot.png"], None,
     {}, 0, "", [("shot.bmp", 40, 30)]),
    ("a JPEG whose comment holds %PDF-", jpeg_with_comment("shot.jpg", b"%PDF-1.7"),
     ["shot.jpg"], None, {}, 0, "", [("shot.bmp", 40, 30)]),
    # Endless PostScript, and limits (the Python converter runs these forever, or until it
    # runs out of memory).
    ("PostScript that never ends", postscript("loop.ps", "%!PS\n{} loop\n"), ["loop.ps"], None,
     {"BWTALLY_TOBMP_MAX_SECONDS": "2"}, 1, "Ghostscript ran 2 seconds without giving a page, "
     "the longest it may (BWTALLY_TOBMP_MAX_SECONDS)", []),
    ("PostScript of endless pages", postscript("pages.ps", "%!PS\n{showpage} loop\n"),
     ["pages.ps"], None, {"BWTALLY_TOBMP_MAX_PAGES": "50"}, 1, "its PostScript makes more "
     "than 50 pages, the most a document may have (BWTALLY_TOBMP_MAX_PAGES)", []),
    ("PostScript of endless pages, each under its own EndPage", postscript(
        "own.ps", "%!PS\n<< /EndPage { pop pop true } >> setpagedevice {showpage} loop\n"),
     ["own.ps"], None, {"BWTALLY_TOBMP_MAX_SECONDS": "2"}, 1, "Ghostscript ran 2 seconds "
     "without giving a page, the longest it may (BWTALLY_TOBMP_MAX_SECONDS)", []),
    ("PostScript that prints forever", postscript(
        "print.ps", "%!PS\n{(" + "A" * 200 + ") print} loop\n"), ["print.ps"], None,
     {"BWTALLY_TOBMP_MAX_BYTES": "1000000"}, 1, "Ghostscript wrote more than 1000000 bytes "
     "for it, the most it may write (BWTALLY_TOBMP_MAX_BYTES)", []),
    ("PostScript that fills its folder", postscript(
        "fill.ps", "%!PS\nnull (w) .tempfile exch pop /f exch def 100000 { f (" + "A" * 100 +
        ") writestring } repeat f flushfile {} loop\n"), ["fill.ps"], None,
     {"BWTALLY_TOBMP_MAX_BYTES": "1000000"}, 1, "Ghostscript wrote more than 1000000 bytes "
     "for it, the most it may write (BWTALLY_TOBMP_MAX_BYTES)", []),
    ("PostScript that writes over itself", postscript("self.ps", SELF_WRITER),
     ["--dpi", "72", "self.ps"], None, {}, 0, "", [("self.bmp", 100, 50)]),
    ("a PDF of more pages than allowed", scanned("three.pdf", [(8, 8)] * 3, 72), ["three.pdf"],
     None, {"BWTALLY_TOBMP_MAX_PAGES": "2"}, 1, "it has 3 pages, more than the 2 a document "
     "may have (BWTALLY_TOBMP_MAX_PAGES)", []),
    ("a limit that is no number", ONE_PAGE, ["one.pdf"], None,
     {"BWTALLY_TOBMP_MAX_PAGES": "1e3"}, 1,
     "BWTALLY_TOBMP_MAX_PAGES is '1e3', not a whole number above 0", []),
    ("a limit of none, on two lines", ONE_PAGE, ["one.pdf"], None,
     {"BWTALLY_TOBMP_MAX_SECONDS": "0\n"}, 1,
     "BWTALLY_TOBMP_MAX_SECONDS is '0\\n', not a whole number above 0", []),
    ("a rendering that never comes", ONE_PAGE, ["one.pdf"], stand_in("exec sleep 60"),
     {"BWTALLY_TOBMP_MAX_SECONDS": "1"}, 1, "Ghostscript ran 1 second without giving a page, "
     "the longest it may (BWTALLY_TOBMP_MAX_SECONDS)", []),
    ("a rendering that stops inside its page", ONE_PAGE, ["one.pdf"],
     stand_in("printf 'P5 10 10 255\\n'; exec sleep 60"), {"BWTALLY_TOBMP_MAX_SECONDS": "1"}, 1,
     "Ghostscript ran 1 second without giving a page, the longest it may "
     "(BWTALLY_TOBMP_MAX_SECONDS)", []),
    ("a rendering whose errors fill its folder", ONE_PAGE, ["--dpi", "72", "one.pdf"], stand_in(
        "head -c 3000000 /dev/zero >&2; printf 'P5 10 10 255\\n'; " + WHITE),
     {"BWTALLY_TOBMP_MAX_BYTES": "1000000"}, 1, "Ghostscript wrote more than 1000000 bytes for "
     "it, the most it may write (BWTALLY_TOBMP_MAX_BYTES)", []),
]


class Documents(harness.Scratch):
    def setUp(self):
        super().setUp()
        if shutil.which("gs") is None:
            self.skipTest("no Ghostscript here")

    def path(self, *names):
        return os.path.join(self.folder, *names)

    def run_both(self, args, folder, ghostscript, sides=None, more=None):
        """Both converters on `args` (or `sides`), each in its own copy of `folder`, each
        with a temporary folder of its own and `more` environment: their results, and what
        each left there."""
        results = []
        for side, program in sides or (("python", [sys.executable, harness.TOBMP]),
                                       ("program", [harness.PROGRAM])):
            shutil.copytree(folder, self.path(side))
            temporary = self.path(side + "-temporary")
            os.mkdir(temporary)
            env = dict(os.environ, TMPDIR=temporary, **(more or {}))
            if ghostscript == MISSING:
                env["PATH"] = self.path("nowhere")
            elif ghostscript is not None:
                os.makedirs(self.path("stand-in"), exist_ok=True)
                with open(self.path("stand-in", "gs"), "w") as f:
                    f.write(ghostscript)
                os.chmod(self.path("stand-in", "gs"), 0o755)
                env["PATH"] = self.path("stand-in") + os.pathsep + env["PATH"]
            result = subprocess.run(program + args, cwd=self.path(side), capture_output=True,
                                    env=env, preexec_fn=table.default_stop_signals)
            results.append((result, self.path(side), os.listdir(temporary)))
        return results

    def make(self, make):
        for side in ("made", "python", "program", "python-temporary", "program-temporary",
                     "stand-in"):
            shutil.rmtree(self.path(side), ignore_errors=True)
        os.mkdir(self.path("made"))
        make(self.path("made"))

    def test_documents_as_the_python_converter_converts_them(self):
        for name, make, args, ghostscript in CASES:
            with self.subTest(name):
                self.make(make)
                (expected, python_folder, python_left), (got, program_folder, program_left) = \
                    self.run_both(args, self.path("made"), ghostscript)
                self.assertEqual((got.returncode, got.stderr.decode("utf-8", "replace")),
                                 (expected.returncode, expected.stderr.decode("utf-8", "replace")))
                self.assertEqual(got.stdout, expected.stdout)
                self.assertEqual(self.files(program_folder), self.files(python_folder))
                for output in expected.stdout.decode().split("\n"):
                    if output:
                        want = harness.read_bytes(os.path.join(python_folder, output))
                        data = harness.read_bytes(os.path.join(program_folder, output))
                        self.assertEqual(data[:62], want[:62], f"{output}: headers")
                        self.assertEqual(data, want, output)
                self.assertEqual((program_left, python_left), ([], []))

    def test_documents_where_the_cpp_program_rightly_differs(self):
        for name, make, args, ghostscript, env, status, line, outputs in DIFFERING:
            with self.subTest(name):
                self.make(make)
                [(got, folder, left)] = self.run_both(
                    args, self.path("made"), ghostscript, [("program", [harness.PROGRAM])], env)
                self.assertEqual((got.returncode, got.stderr.decode("utf-8", "replace")),
                                 (status, f"bwtally-tobmp: {args[-1]}: {line}\n" if line else ""))
                self.assertEqual(got.stdout.decode().split(), [out for out, _, _ in outputs])
                for output, width, height in outputs:
                    data = harness.read_bytes(os.path.join(folder, output))
                    self.assertEqual(struct.unpack("<ii", data[18:26]), (width, height), output)
                # Nothing left, nothing written over: the documents as they were made.
                self.assertEqual(left, [])
                for made in os.listdir(self.path("made")):
                    self.assertEqual(harness.read_bytes(os.path.join(folder, made)),
                                     harness.read_bytes(os.path.join(self.path("made"), made)))

    def test_a_stop_ends_endless_postscript_at_once_with_nothing_left(self):
        self.make(postscript("loop.ps", "%!PS\n{} loop\n"))
        temporary = self.path("program-temporary")
        os.mkdir(temporary)
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal.Signals(signum).name):
                process = subprocess.Popen(
                    [harness.PROGRAM, "loop.ps"], cwd=self.path("made"), stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, env=dict(os.environ, TMPDIR=temporary),
                    preexec_fn=table.default_stop_signals)
                # Ghostscript's folder made: the document is running.
                while not any(os.path.isdir(os.path.join(temporary, name, "ghostscript"))
                              for name in os.listdir(temporary)):
                    self.assertIsNone(process.poll())
                process.send_signal(signum)
                out, err = process.communicate(timeout=60)
                self.assertEqual((process.returncode, out, err), (128 + signum, b"", b""))
                self.assertEqual(os.listdir(temporary), [])


if __name__ == "__main__":
    harness.TOBMP, harness.PROGRAM = (os.path.abspath(path) for path in sys.argv[1:3])
    table.TOBMP = harness.TOBMP
    del sys.argv[1:3]
    unittest.main(verbosity=2)
