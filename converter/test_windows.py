"""bwtally-tobmp.exe under Wine against the Python converter (the reference, here on Linux):
what is Windows' own, compared with the Python converter's lines and files: the command
line, names with either slash, wildcards, names beyond the code page and long paths, the
console's streams, Ctrl-C, a full disk, and Ghostscript found where Windows keeps it. (The
pixels, under Wine too, are test_converter.py's.)

Usage: /usr/bin/python3 test_windows.py TOBMP WINE EXE GHOSTSCRIPT [unittest arguments]
  TOBMP  the Python converter; WINE  the command that starts a Windows program ("|" between
  its words); EXE  bwtally-tobmp.exe; GHOSTSCRIPT  the stand-in for gswin64c.exe that runs
  this machine's Ghostscript.
"""

import os
import shutil
import signal
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tobmp"))

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

try:
    import test_driver
    import test_tobmp as table
    from PIL import Image
except ImportError:
    print("skipped: no Pillow for this Python (Debian: apt install python3-pil)")
    sys.exit(77)

TOBMP = WINE = EXE = GHOSTSCRIPT = None

def run_python(args, cwd):
    return subprocess.run([sys.executable, TOBMP] + args, cwd=cwd, capture_output=True)


def run_exe(args, cwd, env=None):
    return subprocess.run(WINE + [EXE] + args, cwd=cwd, capture_output=True,
                          env=dict(os.environ, WINEDEBUG="-all", **(env or {})))


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def crlf(data):
    return data.replace(b"\n", b"\r\n")


def black_count(data):
    width, height = struct.unpack("<ii", data[18:26])
    stride = (width + 31) // 32 * 4
    white = 0
    for y in range(height):
        row = int.from_bytes(data[62 + y * stride: 62 + (y + 1) * stride], "big")
        white += bin(row >> (stride * 8 - width)).count("1")
    return width * height - white


class Scratch(table.Scratch):
    """The Python converter's scratch folder, with the .exe's runs."""

    def files(self, folder=None):
        return sorted(os.listdir(folder or self.folder))

    def converted(self, args, stdout):
        result = run_exe(args, self.folder)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(result.stdout, stdout)

    def refused(self, args, reason, exact=True):
        """The .exe refuses with one line that names the picture: `reason` whole (or, where
        the words are the system's, its start)."""
        result = run_exe(args, self.folder)
        self.assertEqual(result.returncode, 1, result.stderr)
        lines = result.stderr.split(b"\r\n")
        self.assertEqual(len(lines), 2, result.stderr)
        self.assertEqual(lines[1], b"")
        if exact:
            self.assertEqual(lines[0].decode(), reason)
        else:
            self.assertTrue(lines[0].decode().startswith(reason), lines[0])
        self.assertNotIn(b".tmp", lines[0])
        return result


class CommandLine(Scratch):
    def test_errors_and_help_as_the_python_converter_gives_them(self):
        for args in test_driver.USAGE_ERRORS:
            with self.subTest(args):
                expected = run_python(args, self.folder)
                got = run_exe(args, self.folder)
                self.assertEqual(expected.returncode, 2)
                self.assertEqual((got.returncode, got.stdout, got.stderr),
                                 (2, b"", crlf(expected.stderr)))
        got = run_exe(["--version"], self.folder)
        self.assertEqual((got.returncode, got.stdout), (0, crlf(run_python(["--version"],
                                                                           self.folder).stdout)))
        got = run_exe(["--help"], self.folder)
        self.assertEqual(got.returncode, 0)
        text = b" ".join(got.stdout.split())
        for words in (b"L = 299 R + 587 G + 114 B", b"black when 2 L < 1000 F",
                      b"2 (L a + 1000 F (F - a)) < 1000 F F", b"NaN white", b"-f, --force",
                      b"usage: bwtally-tobmp"):
            self.assertIn(words, text)

    def test_each_form_argparse_takes_converts(self):
        # Grouped flags, "=" forms, values as Python's int() reads them, "--": the same
        # outputs, status and lines as the Python converter.
        table.page_with_square().save(self.path("p.png"))
        table.page_with_square().save(self.path("-p.png"))
        for args in (["-ff", "p.png"], ["-fj2", "p.png"], ["-fo", "x.bmp", "p.png"],
                     ["-f", "-o=x.bmp", "p.png"], ["-f", "-j", "2 ", "p.png"],
                     ["-f", "-j", "3_0", "p.png"], ["-f", "-j", "+4", "p.png"],
                     ["-f", "-j", "\u0663", "p.png"], ["-f", "--jo=2", "p.png"],
                     ["-f", "-ox.bmp", "p.png"], ["-f", "--", "-p.png"],
                     ["-f", "-o", "--", "x.bmp", "p.png"], ["-f", "p.png", "--", "-p.png"]):
            with self.subTest(args):
                expected = run_python(args, self.folder)
                got = run_exe(args, self.folder)
                self.assertEqual((got.returncode, got.stdout, got.stderr),
                                 (expected.returncode, crlf(expected.stdout),
                                  crlf(expected.stderr)))
        got = run_exe(["-fh", "p.png"], self.folder)  # help, at once, after a flag
        self.assertEqual(got.returncode, 0)
        self.assertTrue(got.stdout.startswith(b"usage: bwtally-tobmp"), got.stdout)

    def test_dpi_is_taken_and_changes_nothing(self):
        table.page_with_square().save(self.path("p.png"))
        self.converted(["--dpi=600", "p.png"], b"p.bmp\r\n")
        self.assertEqual(black_count(read_bytes(self.path("p.bmp"))), 2500)

    def test_any_number_of_jobs_prints_and_writes_what_the_python_converter_does(self):
        # The Python converter's batch of every road: pages, frames, a refusal, a duplicate
        # name, an output that exists, 16-bit colour.
        pictures = table.Jobs.make_batch(self)
        python_folder = self.path("python")
        os.mkdir(python_folder)
        for name in self.files():
            if name != "python":
                shutil.copy(self.path(name), python_folder)
        expected = run_python(["-j", "1"] + pictures, python_folder)
        outputs = {n: read_bytes(os.path.join(python_folder, n))
                   for n in self.files(python_folder) if n.endswith(".bmp")}
        for jobs in ("1", "4", "12"):
            with self.subTest(jobs=jobs):
                for name in self.files():
                    if name.endswith(".bmp") and name != "page4.bmp":
                        os.unlink(self.path(name))
                got = run_exe(["-j", jobs] + pictures, self.folder)
                self.assertEqual((got.returncode, got.stdout, got.stderr),
                                 (1, crlf(expected.stdout), crlf(expected.stderr)))
                self.assertEqual(table.Jobs.outputs(self), outputs)
                self.assertEqual([n for n in self.files() if n.startswith(".")], [])

    def test_a_name_after_double_dash_is_a_picture(self):
        table.page_with_square().save(self.path("-f.png"))
        self.converted(["--", "-f.png"], b"-f.bmp\r\n")


class Files(Scratch):
    def test_refusals_leave_nothing_behind(self):
        with open(self.path("notes.png"), "w") as f:
            f.write("not a picture\n")
        table.page_with_square().save(self.path("whole.png"))
        with open(self.path("whole.png"), "rb") as f:
            data = f.read()
        with open(self.path("cut.png"), "wb") as f:
            f.write(data[: len(data) // 2])
        # Ten rows of a hundred, in a stream that ends cleanly: never taken as the page.
        table.png_any(self.path("short.png"), [[(255,)] * 30] * 100, 0, 8, keep_rows=10)
        table.png_claiming(self.path("claims.png"), 100000, 100000, 10)
        table.png_claiming(self.path("huge.png"), 131072, 131072, 1)
        for picture in ("notes.png", "cut.png", "short.png", "claims.png", "huge.png",
                        "missing.png"):
            with self.subTest(picture):
                expected = run_python([picture], self.folder).stderr.decode()
                self.assertEqual(len(expected.splitlines()), 1, expected)
                self.refused([picture], expected.rstrip("\n"))
        self.assertEqual(self.files(), ["claims.png", "cut.png", "huge.png", "notes.png",
                                        "short.png", "whole.png"])

    def test_a_failure_at_a_later_page_leaves_nothing_of_the_picture(self):
        pages = [dict(width=4, height=2, bits=8, photometric=1, data=bytes(8))] * 2
        pages.append(dict(width=140000, height=140000, bits=8, photometric=1, data=bytes(8)))
        table.tiff_pages(self.path("scan.tif"), pages)
        self.refused(["scan.tif"], "bwtally-tobmp: scan.tif: a page of 140000 x 140000 pixels",
                     exact=False)
        self.assertEqual(self.files(), ["scan.tif"])

    def test_a_failed_rename_leaves_nothing_and_puts_back_what_force_replaced(self):
        table.three_pages(self.folder)
        os.mkdir(self.path("scan-2.bmp"))
        self.refused(["scan.tif"], "bwtally-tobmp: scan.tif: scan-2.bmp exists (-f replaces it)")
        self.refused(["-f", "scan.tif"], "bwtally-tobmp: scan.tif: cannot write scan-2.bmp: ",
                     exact=False)
        self.assertEqual(self.files(), ["scan-2.bmp", "scan.tif"])
        with open(self.path("scan-1.bmp"), "wb") as f:
            f.write(b"the user's own scan-1.bmp")
        self.refused(["-f", "scan.tif"], "bwtally-tobmp: scan.tif: cannot write scan-2.bmp: ",
                     exact=False)
        self.assertEqual(self.files(), ["scan-1.bmp", "scan-2.bmp", "scan.tif"])
        with open(self.path("scan-1.bmp"), "rb") as f:
            self.assertEqual(f.read(), b"the user's own scan-1.bmp")

    def test_existing_outputs_own_input_and_two_names_of_one_output(self):
        table.page_with_square().save(self.path("p.png"))
        Image.new("L", (4, 4), 0).save(self.path("p.tif"))
        with open(self.path("p.bmp"), "wb") as f:
            f.write(b"keep me")
        self.refused(["p.png"], "bwtally-tobmp: p.png: p.bmp exists (-f replaces it)")
        with open(self.path("p.bmp"), "rb") as f:
            self.assertEqual(f.read(), b"keep me")
        for flag in ("-f", "--force"):
            self.converted([flag, "p.png"], b"p.bmp\r\n")
        self.refused(["p.bmp"], "bwtally-tobmp: p.bmp: a .bmp picture is converted only with -o, "
                                "so that it is never written over")
        self.refused(["-f", "-o", "./P.BMP", "p.bmp"],
                     "bwtally-tobmp: p.bmp: ./P.BMP is the picture itself, which is never "
                     "written over")
        os.unlink(self.path("p.bmp"))
        os.mkdir(self.path("sub"))
        result = self.refused(["p.png", "sub/../p.tif"],
                              "bwtally-tobmp: sub/../p.tif: sub/../p.bmp was already written "
                              "from p.png")
        self.assertEqual(result.stdout, b"p.bmp\r\n")
        self.assertEqual(black_count(read_bytes(self.path("p.bmp"))), 2500)
        table.three_pages(self.folder)
        self.refused(["-o", "out.bmp", "scan.tif"], "bwtally-tobmp: scan.tif: it has 3 pages or "
                     "frames: -o names the output of a one-page picture")
        self.refused(["-o", "nowhere/p.bmp", "p.png"],
                     "bwtally-tobmp: p.png: cannot write nowhere/p.bmp: No such file or directory")
        self.assertNotIn("out.bmp", self.files())

    def test_standard_output_closed_full_or_gone_as_the_python_converter(self):
        # Closed before the start: status 2 before anything; a full disk: its reason and
        # status 1; a reader gone away: status 1 and nothing said.
        table.page_with_square().save(self.path("p.png"))

        def close_standard_output():
            os.close(1)

        def closed_pipe():
            reading, writing = os.pipe()
            os.close(reading)
            return writing

        for what in ("closed", "full", "gone"):
            with self.subTest(what):
                results = []
                # Wine itself, not the retrying wrapper, whose own output would be tested.
                for command in ([sys.executable, TOBMP], WINE[-1:] + [EXE]):
                    options = dict(cwd=self.folder, stderr=subprocess.PIPE,
                                   env=dict(os.environ, WINEDEBUG="-all"))
                    if what == "closed":
                        options["preexec_fn"] = close_standard_output
                    out = open("/dev/full", "wb") if what == "full" else None
                    pipe = closed_pipe() if what == "gone" else None
                    options["stdout"] = out if out is not None else pipe
                    result = subprocess.run(command + ["-f", "p.png"], **options)
                    if out is not None:
                        out.close()
                    if pipe is not None:
                        os.close(pipe)
                    results.append((result.returncode, result.stderr))
                python, exe = results
                self.assertEqual(exe, (python[0], crlf(python[1])))
                self.assertEqual(python[0], {"closed": 2, "full": 1, "gone": 1}[what])

    def test_a_name_as_long_as_the_python_converter_takes(self):
        # 240 characters for the output: its temporary, ".NAME.XXXXXXXX.tmp", is 254.
        name = "p" * 236
        table.page_with_square().save(self.path(name + ".png"))
        self.converted([name + ".png"], (name + ".bmp\r\n").encode())

    def test_wildcards_expanded_as_windows_programs_expand_them(self):
        # Windows' shells hand "*.png" to the program: a folder of 12 scans by one
        # argument, files only (a folder named like one is left out), sorted by name
        # without case, the folder as typed; a pattern that matches nothing is a missing
        # file; -o takes one picture, after the expansion.
        names = [f"Scan{n:02d}.png" if n % 2 else f"scan{n:02d}.png" for n in range(12)]
        os.mkdir(self.path("batch"))
        os.mkdir(self.path("batch/folder.png"))
        for name in names:
            table.page_with_square().save(self.path("batch/" + name))
        expected = "".join(f"batch\\{name[:-4]}.bmp\r\n" for name in
                           sorted(names, key=str.upper)).encode()
        self.converted(["batch\\*.png"], expected)
        self.refused(["zz*.png"], "bwtally-tobmp: zz*.png: No such file or directory (zz*.png)")
        result = run_exe(["-o", "x.bmp", "batch/S*.png"], self.folder)
        self.assertEqual((result.returncode, result.stdout), (2, b""))
        self.assertTrue(result.stderr.endswith(b"error: -o names the output of a single "
                                               b"picture\r\n"), result.stderr)

    def test_names_keep_their_folder_whatever_its_dots(self):
        os.mkdir(self.path("v1.2"))
        for name in ("v1.2/scan", "v1.2/page.png", "v1.2/.png"):
            table.page_with_square().save(self.path(name), "PNG")
        self.converted(["v1.2\\scan", "v1.2/page.png", "v1.2\\.png"],
                       b"v1.2\\scan.bmp\r\nv1.2/page.bmp\r\nv1.2\\.png.bmp\r\n")
        self.assertEqual(self.files(self.path("v1.2")),
                         [".png", ".png.bmp", "page.bmp", "page.png", "scan", "scan.bmp"])

    def test_names_beyond_the_code_page_and_long_paths(self):
        table.page_with_square().save(self.path("\u00e9\u65e5.png"))
        result = run_exe(["\u00e9\u65e5.png"], self.folder)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        # The console's code page (Wine's is 1252 here): what it lacks becomes "?".
        self.assertEqual(result.stdout, b"\xe9?.bmp\r\n")
        self.assertIn("\u00e9\u65e5.bmp", self.files())
        deep = os.path.join(*(["f" * 60] * 5))
        os.makedirs(self.path(deep))
        name = os.path.join(deep, "p" * 40 + ".png")
        self.assertGreater(len(self.path(name)), 300)
        table.page_with_square().save(self.path(name))
        self.converted([name], (name[:-4] + ".bmp\r\n").encode())
        self.assertEqual(black_count(read_bytes(self.path(name[:-4] + ".bmp"))), 2500)

    def test_ctrl_c_leaves_nothing_of_the_picture_under_way(self):
        # Wine turns a SIGINT into the console's Ctrl-C event: sent, as a terminal sends it,
        # to the process group, which wine (not a wrapper) leads.
        Image.new("L", (16000, 16000), 0).save(self.path("big.png"), compress_level=1)
        process = subprocess.Popen(WINE[-1:] + [EXE, "big.png"], cwd=self.folder,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env=dict(os.environ, WINEDEBUG="-all"), start_new_session=True,
                                   preexec_fn=table.default_stop_signals)
        deadline = time.monotonic() + 60
        while not any(n.endswith(".tmp") for n in self.files()):
            self.assertLess(time.monotonic(), deadline, "no temporary appeared")
            time.sleep(0.01)
        os.killpg(process.pid, signal.SIGINT)
        out, err = process.communicate(timeout=120)
        self.assertEqual((process.returncode, out, err), (130, b"", b""))
        self.assertEqual(self.files(), ["big.png"])

    def test_a_full_disk_leaves_nothing_and_says_so(self):
        if os.geteuid() != 0 or not shutil.which("mount"):
            self.skipTest("mounting a small file system needs root")
        small = self.path("small")
        os.mkdir(small)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "none", small],
                          capture_output=True).returncode != 0:
            self.skipTest("no tmpfs mount here")
        try:
            table.page_with_square(size=(2000, 2000)).save(self.path("big.png"))
            self.refused(["-o", "small/big.bmp", "big.png"],
                         "bwtally-tobmp: big.png: cannot write small/big.bmp: ", exact=False)
            self.assertEqual(self.files(small), [])
        finally:
            subprocess.run(["umount", small])


GHOSTSCRIPT_MISSING = ("a PDF or PostScript document, which is read through Ghostscript: "
                       "install it (Debian and Fedora: the ghostscript package; Windows: "
                       "gswin64c from ghostscript.com)")


def drive_c(*parts):
    prefix = os.environ.get("WINEPREFIX") or os.path.expanduser("~/.wine")
    return os.path.join(prefix, "drive_c", *parts)


def ghostscript_folders():
    """The converter's own folders for Ghostscript, under Wine's temporary folder."""
    users = drive_c("users")
    found = []
    for user in os.listdir(users) if os.path.isdir(users) else []:
        temporary = os.path.join(users, user, "Temp")
        if os.path.isdir(temporary):
            found += [n for n in os.listdir(temporary) if n.startswith("bwtally-tobmp-")]
    return found


class Documents(Scratch):
    """PDF and PostScript pages, with this machine's Ghostscript standing in for gswin64c.exe
    where Windows users have it: its installer's folder, the registry, Path."""

    def setUp(self):
        super().setUp()
        if not shutil.which("gs"):
            self.skipTest("no Ghostscript here")
        self.left = ghostscript_folders()

    def tearDown(self):
        self.assertEqual(ghostscript_folders(), self.left, "a folder for Ghostscript was left")
        super().tearDown()

    def install(self, *folder):
        """The stand-in as gswin64c.exe in C:\\<folder>, removed once the test ends."""
        top = drive_c(folder[0])
        made = not os.path.exists(top)
        os.makedirs(drive_c(*folder), exist_ok=True)
        shutil.copyfile(GHOSTSCRIPT, drive_c(*folder, "gswin64c.exe"))
        if made:
            self.addCleanup(shutil.rmtree, top, True)
        else:
            self.addCleanup(os.unlink, drive_c(*folder, "gswin64c.exe"))
        return "C:\\" + "\\".join(folder)

    def install_where_its_installer_puts_it(self):
        # A version of our own, removed with its folder (and gs, when it made it).
        made = drive_c("Program Files", "gs", "gs10.99.1")
        if not os.path.exists(os.path.dirname(made)):
            made = os.path.dirname(made)
        self.addCleanup(shutil.rmtree, made, True)
        self.install("Program Files", "gs", "gs10.99.1", "bin")

    def both(self, pictures, args):
        """Both converters on copies of `pictures`, each in its own folder: their results."""
        results = []
        for side, run in (("py", run_python), ("exe", run_exe)):
            os.mkdir(self.path(side))
            for picture in pictures:
                shutil.copyfile(self.path(picture), self.path(side, picture))
            result = run(args, self.path(side))
            outputs = {n: read_bytes(self.path(side, n)) for n in sorted(os.listdir(self.path(side)))
                       if n not in pictures}
            results.append((result.returncode, result.stdout, result.stderr, outputs))
        shutil.rmtree(self.path("py"))
        shutil.rmtree(self.path("exe"))
        return results

    def path(self, *names):
        return os.path.join(self.folder, *names)

    def assertSame(self, pictures, args):
        (py_status, py_out, py_err, py_files), (status, out, err, files) = \
            self.both(pictures, args)
        self.assertEqual((py_status, py_err), (0, b""))
        self.assertEqual((status, out, err), (0, crlf(py_out), b""))
        self.assertEqual(files, py_files)
        return files

    def test_pages_from_ghostscript_where_its_installer_puts_it_are_the_python_converters(self):
        self.install_where_its_installer_puts_it()
        pages = table.scanned_pages([(120, 90), (97, 130), (64, 64)])
        pages[0][0].save(self.path("doc.pdf"), save_all=True,
                         append_images=[page for page, _ in pages[1:]], resolution=100)
        pages[2][0].save(self.path("one.pdf"), resolution=72)
        subprocess.run(["gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=ps2write",
                        "-sOutputFile=doc.ps", "doc.pdf"], cwd=self.folder, check=True)
        shutil.copyfile(self.path("one.pdf"), self.path("-dNOSAFER%d.pdf"))
        for args in (["doc.pdf"], ["-j", "1", "doc.pdf", "one.pdf"], ["--dpi", "150", "doc.ps"],
                     ["-o", "page.bmp", "one.pdf"], ["--", "-dNOSAFER%d.pdf"]):
            with self.subTest(args):
                pictures = [a for a in args if a.endswith((".pdf", ".ps"))]
                files = self.assertSame(pictures, args)
                self.assertTrue(files)

    def test_a_read_only_document_leaves_no_folder_behind(self):
        # A link to it would be read-only too, and our folder could not be removed.
        self.install_where_its_installer_puts_it()
        table.scanned_pages([(64, 48)])[0][0].save(self.path("ro.pdf"), resolution=72)
        os.chmod(self.path("ro.pdf"), 0o444)
        result = run_exe(["ro.pdf"], self.folder)
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, b"ro.bmp\r\n", b""))
        self.assertEqual(os.stat(self.path("ro.pdf")).st_mode & 0o777, 0o444)
        # (tearDown: no folder of ours left in Wine's Temp)

    def test_a_temporary_folder_past_260_characters_is_used_and_left_empty(self):
        self.install_where_its_installer_puts_it()
        table.scanned_pages([(64, 48)])[0][0].save(self.path("doc.pdf"), resolution=72)
        deep = self.path("t" * 100, "u" * 100, "v" * 80)
        os.makedirs(deep)
        where = "Z:" + deep.replace("/", "\\")
        self.assertGreater(len(where), 260)
        # (TMPDIR, which the converter would take first, is the stand-in's too: a Unix one.)
        environment = {k: v for k, v in os.environ.items() if k != "TMPDIR"}
        result = subprocess.run(WINE + [EXE, "doc.pdf"], cwd=self.folder, capture_output=True,
                                env=dict(environment, WINEDEBUG="-all", TMP=where, TEMP=where))
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, b"doc.bmp\r\n", b""))
        self.assertEqual(sorted(os.listdir(self.folder)), ["doc.bmp", "doc.pdf", "t" * 100])
        self.assertEqual(os.listdir(deep), [])

    def test_ghostscript_recorded_in_the_registry_or_on_path(self):
        table.scanned_pages([(64, 48)])[0][0].save(self.path("one.pdf"), resolution=72)
        where = self.install("bwtally-test-gs", "bin")
        key = r"HKLM\SOFTWARE\GPL Ghostscript\10.98.0"
        added = subprocess.run(WINE + ["reg", "add", key, "/v", "GS_DLL", "/d",
                                       where + r"\gsdll64.dll", "/f"], capture_output=True,
                               env=dict(os.environ, WINEDEBUG="-all"))
        self.assertEqual(added.returncode, 0, added.stderr)
        self.addCleanup(subprocess.run, WINE + ["reg", "delete", key, "/f"], capture_output=True,
                        env=dict(os.environ, WINEDEBUG="-all"))
        with self.subTest("registry"):
            self.assertSame(["one.pdf"], ["one.pdf"])
        path_folder = self.install("bwtally-test-gs-path")
        subprocess.run(WINE + ["reg", "delete", key, "/f"], capture_output=True,
                       env=dict(os.environ, WINEDEBUG="-all"))
        with self.subTest("Path"):
            result = run_exe(["one.pdf"], self.folder, env={"WINEPATH": path_folder})
            self.assertEqual((result.returncode, result.stdout, result.stderr),
                             (0, b"one.bmp\r\n", b""))

    def test_without_ghostscript_one_line_says_where_to_get_it(self):
        if os.path.exists(drive_c("Program Files", "gs")):
            self.skipTest("this Wine has a Ghostscript of its own")
        Image.new("1", (10, 10), 1).save(self.path("doc.pdf"))
        self.refused(["doc.pdf"], f"bwtally-tobmp: doc.pdf: {GHOSTSCRIPT_MISSING}")
        self.assertEqual(self.files(), ["doc.pdf"])

    def test_refusals_of_documents_as_the_python_converter_gives_them(self):
        self.install_where_its_installer_puts_it()
        # 100 x 100 pixels at 0.01 dpi: 10,000 inches a side, 3,000,000 pixels at 300 dpi.
        Image.new("1", (100, 100), 1).save(self.path("poster.pdf"), resolution=0.01)
        with open(self.path("broken.pdf"), "wb") as f:
            f.write(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\nnothing more\n")
        pages = table.scanned_pages([(64, 48), (64, 48)])
        pages[0][0].save(self.path("two.pdf"), save_all=True, append_images=[pages[1][0]])
        for args in (["poster.pdf"], ["broken.pdf"], ["-o", "two.bmp", "two.pdf"],
                     ["--dpi", "999999999999", "two.pdf"]):
            with self.subTest(args):
                pictures = [a for a in args if a.endswith(".pdf")]
                (py_status, py_out, py_err, py_files), (status, out, err, files) = \
                    self.both(pictures, args)
                self.assertEqual((py_status, py_out, py_files), (1, b"", {}))
                self.assertEqual(len(py_err.splitlines()), 1, py_err)
                self.assertEqual((status, out, err, files), (1, b"", crlf(py_err), {}))


if __name__ == "__main__":
    if len(sys.argv) < 5:
        print(__doc__)
        sys.exit(2)
    TOBMP = os.path.abspath(sys.argv[1])
    WINE = sys.argv[2].split("|")
    EXE = os.path.abspath(sys.argv[3])
    GHOSTSCRIPT = os.path.abspath(sys.argv[4])
    unittest.main(argv=[sys.argv[0]] + sys.argv[5:], verbosity=2)
