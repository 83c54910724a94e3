"""bwtally-tobmp's driver in C++ against the Python converter's, end to end: the command
line, the outputs' names, every check and refusal, the files left, standard output closed,
full or gone, and the stops. Each command is run by both converters side by side, each in
its own copy of the same folder: their status, standard output and standard error must
agree byte for byte, and so must the files each leaves. A stop is sent to each the same
way, at the same point of its run.

Usage: /usr/bin/python3 test_driver.py TOBMP PROGRAM [unittest arguments]
  TOBMP  the Python converter; PROGRAM  the C++ converter.
The pictures are PNGs (set BWTALLY_DRIVER_KIND=pgm to make them binary PGMs instead).
The Windows build runs under the emulator test_converter.py names (BWTALLY_EMULATOR), its
CR LF lines compared as LF.
"""

import os
import random
import resource
import shutil
import signal
import subprocess
import sys
import time
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tobmp"))

try:
    import test_converter as harness
    import test_tobmp as table
    from PIL import Image
except ImportError:
    print("skipped: no Pillow for this Python (Debian: apt install python3-pil)")
    sys.exit(77)

KIND = os.environ.get("BWTALLY_DRIVER_KIND", "png")


def page(folder, name, size=(200, 100)):
    """The page with its black square (2,500 black pixels), as `name` + the kind's ending."""
    picture = name + "." + KIND
    table.page_with_square(size=size).save(os.path.join(folder, picture))
    return picture


def save_as_kind(path):
    """The page with its black square at `path`, whatever its name ends in."""
    table.page_with_square().save(path, "PNG" if KIND == "png" else "PPM")


def command(which):
    return ([sys.executable, harness.TOBMP] if which == "python" else
            harness.EMULATOR + [harness.PROGRAM])


def run(which, args, cwd, env=None, **options):
    if "stdout" not in options and "stderr" not in options:
        options["capture_output"] = True
    emulated = which == "program" and harness.EMULATOR
    if emulated:
        env = dict(harness.PROGRAM_ENVIRONMENT, **(env or {}))
    result = subprocess.run(command(which) + args, cwd=cwd, env=env,
                            preexec_fn=options.pop("preexec_fn", table.default_stop_signals),
                            **options)
    if emulated and options.get("capture_output"):
        result.stdout, result.stderr = harness.as_lf(result.stdout), harness.as_lf(result.stderr)
    return result


def start(which, args, cwd, **options):
    return subprocess.Popen(command(which) + args, cwd=cwd, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, preexec_fn=table.default_stop_signals,
                            **options)


def tree(folder):
    """Every file and folder under `folder`, with each file's bytes and mode (or a link's
    target): what a run leaves."""
    found = {}
    for root, folders, files in os.walk(folder):
        for name in folders + files:
            full = os.path.join(root, name)
            key = os.path.relpath(full, folder)
            if os.path.islink(full):
                found[key] = ("link", os.readlink(full))
            elif os.path.isdir(full):
                found[key] = ("folder", os.stat(full).st_mode & 0o7777)
            else:
                with open(full, "rb") as f:
                    found[key] = ("file", os.stat(full).st_mode & 0o7777, f.read())
    return found


def working(process, folder):
    """Whether the converter has a temporary of ours open: a hidden .tmp beside its output
    (the Python converter's) or a file with no name in `folder` (O_TMPFILE's)."""
    if any(n.endswith(".tmp") for n in os.listdir(folder)):
        return True
    fds = f"/proc/{process.pid}/fd"
    try:
        for fd in os.listdir(fds):
            target = os.readlink(os.path.join(fds, fd))
            if target.startswith(os.path.realpath(folder) + "/") and target.endswith(
                    " (deleted)"):
                return True
    except OSError:
        pass
    return False


class SideBySide(table.Scratch):
    """A folder made once, copied for each converter; a command run in each copy."""

    def folders(self):
        return self.path("python"), self.path("program")

    def fresh(self, make=None):
        """Both copies made anew by `make(folder)` (run once, then copied)."""
        python_folder, program_folder = self.folders()
        for folder in (python_folder, program_folder):
            shutil.rmtree(folder, ignore_errors=True)
        os.mkdir(python_folder)
        made = make(python_folder) if make is not None else None
        shutil.copytree(python_folder, program_folder, symlinks=True)
        return made

    def same(self, args, env=None, **options):
        """Both converters on `args`, each in its copy: the same status, lines and files."""
        results = []
        for which, folder in zip(("python", "program"), self.folders()):
            results.append(run(which, args, folder, env, **options))
        expected, got = results
        self.assertEqual((got.returncode, got.stdout.decode("utf-8", "replace"),
                          got.stderr.decode("utf-8", "replace")),
                         (expected.returncode, expected.stdout.decode("utf-8", "replace"),
                          expected.stderr.decode("utf-8", "replace")), args)
        self.assertEqual((got.stdout, got.stderr), (expected.stdout, expected.stderr), args)
        self.assertEqual(tree(self.folders()[1]), tree(self.folders()[0]), args)
        return expected

    def each(self, cases, make=None, env=None):
        for args in cases:
            with self.subTest(args=args):
                self.fresh(make)
                self.same(args, env)


# Command lines argparse refuses, each in its own words (test_windows.py's too).
USAGE_ERRORS = [[], ["-o", "x.bmp", "a.png", "b.png"], ["-o", "x.png", "a.png"], ["-o"],
                ["--dpi", "0", "a.png"], ["-j", "x", "a.png"], ["--bogus", "a.png"],
                ["--dpi=x", "--versio", "a.png"], ["-j", "-1", "a.png"],
                ["--dpi", "-5", "a.png"], ["-j", "-1.5", "a.png"], ["-fx", "a.png"],
                ["--force=yes", "a.png"], ["-j", "it's", "a.png"], ["-j", "a\tb", "a.png"],
                ["-j", "1__0", "a.png"], ["-j", "_1", "a.png"], ["-j", "", "a.png"],
                ["a.png", "-f", "b.png"], ["a.png", "-f", "--", "b.png"], ["--"],
                ["-o=x.png", "a.png"], ["-f=", "a.png"], ["--=x", "a.png"],
                ["-fo", "x.bmp", "a.png", "b.png"], ["-j", "-x y", "a.png"],
                ["-hx", "a.png"], ["--jobs", "2", "--jobs=0", "a.png"]]


class CommandLine(SideBySide):
    def test_errors_help_and_version(self):
        cases = USAGE_ERRORS + [["--help"], ["-h"],
                 ["--version"], ["--vers", "a.png"], ["-fh", "a.png"], ["--he"],
                 ["-o", "x.BMP", "missing.png"], ["--f", "missing.png"],
                 ["-j", "\udcff", "a.png"], ["-j\udce9", "a.png"], ["-f\udcff", "a.png"],
                 ["--\udcff", "a.png"], ["a.png", "-f", "\udcff"], ["-j", "\u00e9", "a.png"], [""], ["-", "."], ["/"],
                 ["-o", ".bmp", "a.png"], ["-o", "/.bmp", "a.png"]]
        self.each(cases)

    def test_help_and_usage_at_any_width(self):
        # argparse lays its help and usage out for the terminal's width (COLUMNS).
        for columns in ("200", "100", "81", "60", "40", "30", "24", "12", "1", "0", "x"):
            with self.subTest(columns=columns):
                env = dict(os.environ, COLUMNS=columns)
                self.fresh()
                self.same(["--help"], env)
                self.same(["-j", "0", "a.png"], env)

    def test_each_form_argparse_takes_converts(self):
        def make(folder):
            page(folder, "p")
            page(folder, "-p")

        p, minus_p = "p." + KIND, "-p." + KIND
        self.each([["-ff", p], ["-fj2", p], ["-fo", "x.bmp", p], ["-f", "-o=x.bmp", p],
                   ["-f", "-j", "2 ", p], ["-f", "-j", "3_0", p], ["-f", "-j", "+4", p],
                   ["-f", "-j", "\u0663", p], ["-f", "--jo=2", p], ["-f", "-ox.bmp", p],
                   ["-f", "--", minus_p], ["-f", "-o", "--", "x.bmp", p],
                   ["-f", p, "--", minus_p], ["--dpi=600", p], ["-j", "1000", p],
                   ["-j", "99999999999999999999999", p]], make)

    def test_any_number_of_jobs_prints_and_writes_what_the_python_converter_does(self):
        def make(folder):
            return table.Jobs.make_batch(types.SimpleNamespace(
                folder=folder, path=lambda name: os.path.join(folder, name)))

        for jobs in ("1", "2", "4", "12"):
            with self.subTest(jobs=jobs):
                pictures = self.fresh(make)
                self.same(["-j", jobs] + pictures)
                self.same(["-f", "-j", jobs] + pictures)


    def test_a_batch_of_one_kind_prints_and_writes_alike_with_any_jobs(self):
        # Pages of one kind only, with every road of the driver's: refusals before any
        # page, two pictures of one output, an output that exists, one name given twice.
        def make(folder):
            for n in range(8):
                page(folder, f"page{n}", size=(200 + n, 100 + n))
            with open(os.path.join(folder, "bad." + KIND), "w") as f:
                f.write("not a picture")
            save_as_kind(os.path.join(folder, "page2.x"))
            with open(os.path.join(folder, "page4.bmp"), "wb") as f:
                f.write(b"an output that exists")
            os.mkdir(os.path.join(folder, "page6.bmp"))

        pictures = [f"page{n}." + KIND for n in range(8)]
        batch = (pictures[:2] + ["bad." + KIND, "missing." + KIND] + pictures[2:4] + ["page2.x"]
                 + pictures[4:] + [pictures[0]])
        for jobs in ("1", "2", "3", "8", "30"):
            with self.subTest(jobs=jobs):
                self.fresh(make)
                self.same(["-j", jobs] + batch)
                self.same(["-f", "-j", jobs] + batch)


class Files(SideBySide):
    def test_refusals_leave_nothing_behind(self):
        def make(folder):
            with open(os.path.join(folder, "notes.png"), "w") as f:
                f.write("not a picture\n")
            open(os.path.join(folder, "empty.png"), "w").close()
            table.page_with_square().save(os.path.join(folder, "whole.png"))
            with open(os.path.join(folder, "whole.png"), "rb") as f:
                data = f.read()
            with open(os.path.join(folder, "cut.png"), "wb") as f:
                f.write(data[: len(data) // 2])
            table.png_any(os.path.join(folder, "short.png"), [[(255,)] * 30] * 100, 0, 8,
                          keep_rows=10)
            table.png_claiming(os.path.join(folder, "claims.png"), 100000, 100000, 10)
            table.png_claiming(os.path.join(folder, "huge.png"), 131072, 131072, 1)
            os.mkdir(os.path.join(folder, "folder.png"))
            os.symlink("nowhere.png", os.path.join(folder, "dangling.png"))

        self.each([[name] for name in ("notes.png", "empty.png", "cut.png", "short.png",
                                       "claims.png", "huge.png", "missing.png", "folder.png",
                                       "dangling.png", "sub/missing.png")]
                  + [["notes.png", "missing.png", "folder.png", "whole.png", "huge.png"]], make)

    def test_a_failure_at_a_later_page_leaves_nothing_of_the_picture(self):
        def make(folder):
            pages = [dict(width=4, height=2, bits=8, photometric=1, data=bytes(8))] * 2
            pages.append(dict(width=140000, height=140000, bits=8, photometric=1,
                              data=bytes(8)))
            table.tiff_pages(os.path.join(folder, "scan.tif"), pages)

        self.each([["scan.tif"], ["-f", "scan.tif"]], make)

    def test_a_failed_rename_leaves_nothing_and_puts_back_what_force_replaced(self):
        def make(folder):
            table.three_pages(folder)
            os.mkdir(os.path.join(folder, "scan-2.bmp"))

        def with_own(folder):
            make(folder)
            with open(os.path.join(folder, "scan-1.bmp"), "wb") as f:
                f.write(b"the user's own scan-1.bmp")

        self.each([["scan.tif"], ["-f", "scan.tif"]], make)
        self.each([["-f", "scan.tif"], ["scan.tif"]], with_own)

    def test_existing_outputs_own_input_and_two_names_of_one_output(self):
        p = "p." + KIND

        def make(folder):
            page(folder, "p")
            Image.new("L", (4, 4), 0).save(os.path.join(folder, "p.tif"))
            page(folder, "q")
            with open(os.path.join(folder, "q.bmp"), "wb") as f:
                f.write(b"keep me")
            os.symlink(".", os.path.join(folder, "here"))
            os.mkdir(os.path.join(folder, "sub"))
            os.symlink("q.bmp", os.path.join(folder, "link.bmp"))
            os.symlink("gone.bmp", os.path.join(folder, "r.bmp"))
            page(folder, "r")
            save_as_kind(os.path.join(folder, "p.x"))
            os.link(os.path.join(folder, "q.bmp"), os.path.join(folder, "hard.bmp"))

        q, r = "q." + KIND, "r." + KIND
        self.each([[q], ["-f", q], ["--force", q], ["-o", "q.bmp", "q.bmp"],
                   ["-f", "-o", "q.bmp", "q.bmp"], ["-f", "-o", "./q.bmp", "q.bmp"],
                   ["-f", "-o", "here/q.bmp", "q.bmp"], ["-f", "-o", "link.bmp", "q.bmp"],
                   ["-f", "-o", "hard.bmp", "q.bmp"], ["-o", "copy.bmp", "q.bmp"],
                   ["q.bmp"], ["Q.BMP"], [p, "p.tif"], [p, "here/" + p], [p, "sub/../p.tif"],
                   ["-f", p, "here/p.tif"], ["-f", p, p], [p, "p.x"], ["-f", "p.x", "here/" + p], [p, "here/p.tif", "sub/../p.tif"],
                   ["-o", "link.bmp", q], ["-f", "-o", "link.bmp", q], [r], ["-f", r],
                   ["-f", "-o", "sub/x.bmp", p], ["-o", "nowhere/x.bmp", p],
                   ["-o", "p." + KIND + "/x.bmp", p], ["-f", "-o", "sub", p]], make)

    def test_outputs_get_the_mode_of_a_new_file(self):
        for umask in (0o022, 0o077, 0o002, 0o777):
            with self.subTest(oct(umask)):
                old = os.umask(umask)
                try:
                    self.each([["p." + KIND]], lambda folder: page(folder, "p"))
                finally:
                    os.umask(old)

    def test_missing_or_read_only_folders_are_told_by_the_output(self):
        def make(folder):
            page(folder, "p")
            os.mkdir(os.path.join(folder, "locked"))
            os.chmod(os.path.join(folder, "locked"), 0o500)

        p = "p." + KIND
        try:
            self.each([["-o", "nowhere/p.bmp", p], ["-o", "locked/p.bmp", p],
                       ["-o", p + "/p.bmp", p]], make)
        finally:
            for folder in self.folders():
                if os.path.isdir(os.path.join(folder, "locked")):
                    os.chmod(os.path.join(folder, "locked"), 0o700)

    def test_standard_output_closed_full_or_gone(self):
        # Closed before the start: status 2 before anything; a full disk: its reason and
        # status 1; a reader gone away: status 1 and nothing said. Standard error closed:
        # the lines go where Python's print sends them.
        p = "p." + KIND

        def close(*numbers):
            def closing():
                table.default_stop_signals()
                for number in numbers:
                    os.close(number)
            return closing

        for args in ([p], [p, "missing.png", "q." + KIND], ["--version"], ["--help"],
                     ["-j", "0", p]):
            for what in ("closed", "full", "gone", "no errors", "neither"):
                with self.subTest(args=args, what=what):
                    self.fresh(lambda folder: (page(folder, "p"), page(folder, "q")))
                    results = []
                    for which, folder in zip(("python", "program"), self.folders()):
                        options = dict(cwd=folder, stderr=subprocess.PIPE,
                                       stdout=subprocess.PIPE)
                        out = pipe = None
                        if what == "closed":
                            options["preexec_fn"] = close(1)
                        elif what == "no errors":
                            options["preexec_fn"] = close(2)
                        elif what == "neither":
                            options["preexec_fn"] = close(1, 2)
                        elif what == "full":
                            out = options["stdout"] = open("/dev/full", "wb")
                        else:
                            reading, pipe = os.pipe()
                            os.close(reading)
                            options["stdout"] = pipe
                        # Buffered, the Python converter meets a full or gone output only
                        # at its exit's flush, where Python prints a traceback and ends
                        # with 120: a fault of its own, which depends on the caller's
                        # PYTHONUNBUFFERED. Unbuffered, it says why and ends with 1, as
                        # this converter does whatever the environment.
                        if which == "python":
                            options["env"] = dict(os.environ, PYTHONUNBUFFERED="1")
                        result = run(which, args, **options)
                        for end in (out,):
                            if end is not None:
                                end.close()
                        if pipe is not None:
                            os.close(pipe)
                        results.append((result.returncode, result.stdout, result.stderr,
                                        tree(folder)))
                    self.assertEqual(results[1], results[0])

    def test_names_as_long_as_the_python_converter_takes(self):
        # 241 bytes for the output: its temporary, ".NAME.XXXXXXXX.tmp", is 255; one more
        # and the Python converter can't make its temporary.
        for length in (230, 236, 237, 238, 241, 242, 250):
            with self.subTest(length):
                stem = "p" * (length - 4)
                self.each([["p." + KIND], ["-o", stem + ".bmp", "p." + KIND]],
                          lambda folder: page(folder, "p"))

    def test_names_keep_their_folder_whatever_its_dots(self):
        def make(folder):
            os.mkdir(os.path.join(folder, "v1.2"))
            for name in ("v1.2/scan", "v1.2/page.x", "v1.2/.x", "v1.2/..x", "v1.2/a.b.c"):
                save_as_kind(os.path.join(folder, name))

        self.each([["v1.2/scan", "v1.2/page.x", "v1.2/.x", "v1.2/..x", "v1.2/a.b.c"],
                   ["./v1.2//scan"]], make)

    def test_names_in_any_bytes(self):
        # Linux names are bytes: UTF-8, or not, each printed as it is held.
        names = ["é日", "\udcff\udcfe", "a\udce9b", "\udced\udca0\udc80", "tab\there",
                 "new\nline", " space"]

        def make(folder):
            for name in names:
                picture = os.fsencode(os.path.join(folder, name + "." + KIND))
                save_as_kind(picture.decode("utf-8", "surrogateescape"))

        pictures = [name + "." + KIND for name in names]
        self.each([pictures, pictures[:2] + ["\udcff.png"]] + [["-j", str(v), "\udcff"] for v in
                                                               (0,)], make)

    def test_many_pages_with_few_descriptors_to_hold_them(self):
        # 80 pages under a limit of 300 open files: the temporaries that no descriptor is
        # left for are hidden files beside the outputs; the run is the same, and so is a
        # failure at a page's placing, with what -f replaced put back.
        def make(folder):
            pages = [dict(width=4 + n % 5, height=2, bits=8, photometric=1,
                          data=bytes((n * 37 + i) % 256 for i in range(2 * (4 + n % 5))))
                     for n in range(80)]
            table.tiff_pages(os.path.join(folder, "scan.tif"), pages)

        def with_own(folder):
            make(folder)
            for n in range(1, 81):
                with open(os.path.join(folder, f"scan-{n}.bmp"), "wb") as f:
                    f.write(b"the user's own %d" % n)
            os.unlink(os.path.join(folder, "scan-70.bmp"))
            os.mkdir(os.path.join(folder, "scan-70.bmp"))

        def few_descriptors():
            table.default_stop_signals()
            resource.setrlimit(resource.RLIMIT_NOFILE, (300, 300))

        for how in (make, with_own):
            for args in (["scan.tif"], ["-f", "scan.tif"]):
                with self.subTest(how=how.__name__, args=args):
                    self.fresh(how)
                    self.same(args, preexec_fn=few_descriptors)

    def test_a_full_disk_leaves_nothing_and_says_so(self):
        if os.geteuid() != 0 or not shutil.which("mount"):
            self.skipTest("mounting a small file system needs root")

        def make(folder):
            table.page_with_square(size=(2000, 2000)).save(
                os.path.join(folder, "big." + KIND))
            os.mkdir(os.path.join(folder, "small"))

        self.fresh(make)
        mounted = []
        try:
            for folder in self.folders():
                small = os.path.join(folder, "small")
                if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "none", small],
                                  capture_output=True).returncode != 0:
                    self.skipTest("no tmpfs mount here")
                mounted.append(small)
            self.same(["-o", "small/big.bmp", "big." + KIND])
        finally:
            for small in mounted:
                subprocess.run(["umount", small])


class Documents(SideBySide):
    def test_a_document_s_pages_by_the_driver_s_roads(self):
        # A document's pages named, checked and committed as a picture's, in runs of
        # Ghostscript split by -j; -o takes a one-page document only.
        if not table.have_ghostscript():
            self.skipTest("no Ghostscript here")

        def make(folder):
            pages = [page[0] for page in table.scanned_pages([(40, 30), (30, 40), (50, 20)])]
            pages[0].save(os.path.join(folder, "doc.pdf"), save_all=True,
                          append_images=pages[1:], resolution=72)
            pages[1].save(os.path.join(folder, "one.pdf"), resolution=72)
            os.mkdir(os.path.join(folder, "doc-2.bmp"))
            with open(os.path.join(folder, "notes.pdf"), "wb") as f:
                f.write(b"%PDF-1.4\nnot a document\n")

        self.each([["doc.pdf"], ["-f", "doc.pdf"], ["-o", "x.bmp", "doc.pdf"],
                   ["-o", "x.bmp", "one.pdf"], ["--dpi", "50", "one.pdf", "doc.pdf"],
                   ["-j", "2", "-f", "one.pdf", "doc.pdf"], ["-j", "3", "doc.pdf", "one.pdf"],
                   ["notes.pdf", "one.pdf"]], make)


class Stops(SideBySide):
    def stop_both(self, args, signum, group=False, temporaries=1, make=None):
        """Each converter stopped by `signum` once it is writing; their status, lines and
        the files each leaves."""
        results = []
        for which, folder in zip(("python", "program"), self.folders()):
            process = start(which, args, folder, start_new_session=True)
            deadline = time.monotonic() + 60
            while not working(process, folder):
                self.assertIsNone(process.poll(), f"{which} ended before it was stopped")
                self.assertLess(time.monotonic(), deadline, "no temporary appeared")
                time.sleep(0.005)
            if group:
                os.killpg(process.pid, signum)
            else:
                process.send_signal(signum)
            out, err = process.communicate(timeout=60)
            time.sleep(0.2)  # a thread or worker that outlived the run would write now
            results.append((process.returncode, out, err, sorted(os.listdir(folder))))
        self.assertEqual(results[1], results[0])
        return results[0]

    def test_signals_leave_nothing_of_the_picture_under_way(self):
        def make(folder):
            Image.new("L", (12000, 12000), 0).save(os.path.join(folder, "big." + KIND),
                                                   **({"compress_level": 1} if KIND == "png"
                                                      else {}))

        self.fresh(make)
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal.Signals(signum).name):
                status, out, err, files = self.stop_both(["big." + KIND], signum)
                self.assertEqual((status, out, err, files), (128 + signum, b"", b"",
                                                             ["big." + KIND]))

    def test_stopped_with_jobs_nothing_is_left(self):
        def make(folder):
            Image.effect_noise((6000, 6000), 100).convert("L").save(
                os.path.join(folder, "big0." + KIND))
            for n in range(1, 4):
                shutil.copy(os.path.join(folder, "big0." + KIND),
                            os.path.join(folder, f"big{n}." + KIND))

        self.fresh(make)
        pictures = [f"big{n}." + KIND for n in range(4)]
        for signum, group in ((signal.SIGINT, True), (signal.SIGTERM, False),
                              (signal.SIGHUP, False)):
            with self.subTest(signal.Signals(signum).name):
                status, out, err, files = self.stop_both(["-j", "3"] + pictures, signum, group)
                self.assertEqual((status, err, files), (128 + signum, b"", sorted(pictures)))

    def test_sigint_stays_ignored_when_the_caller_ignores_it(self):
        self.fresh(lambda folder: page(folder, "p", size=(4000, 4000)))

        def ignoring():
            table.default_stop_signals()
            signal.signal(signal.SIGINT, signal.SIG_IGN)

        for which, folder in zip(("python", "program"), self.folders()):
            with self.subTest(which):
                process = subprocess.Popen(command(which) + ["p." + KIND], cwd=folder,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                           preexec_fn=ignoring)
                time.sleep(0.3)
                process.send_signal(signal.SIGINT)
                out, err = process.communicate(timeout=60)
                self.assertEqual((process.returncode, out, err), (0, b"p.bmp\n", b""))

    def test_stopped_at_any_moment_a_picture_is_whole_or_gone(self):
        # A -j 4 batch stopped at random moments, by each stop signal in turn: every
        # picture is then written and printed, or nothing of it is left; never a
        # temporary, never an output that was not printed.
        folder = self.path("program")
        os.mkdir(folder)
        pictures = [f"noise{n}." + KIND for n in range(4)]
        for n, name in enumerate(pictures):
            Image.effect_noise((1200 + 40 * n, 1200), 80).convert("L").save(
                os.path.join(folder, name))
        began = time.monotonic()
        result = run("program", ["-j", "4"] + pictures, folder)
        span = time.monotonic() - began
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        whole = {n: v for n, v in tree(folder).items() if n.endswith(".bmp")}
        seed = int(os.environ.get("BWTALLY_STOP_SEED", time.time_ns() % 100000))
        chance = random.Random(seed)
        stops = ((signal.SIGINT, True), (signal.SIGTERM, False), (signal.SIGHUP, False))
        for attempt in range(30):
            for name in whole:
                if os.path.exists(os.path.join(folder, name)):
                    os.unlink(os.path.join(folder, name))
            signum, group = stops[attempt % len(stops)]
            moment = chance.uniform(0, span * 1.2)
            process = start("program", ["-j", "4"] + pictures, folder, start_new_session=True)
            time.sleep(moment)
            if group:
                os.killpg(process.pid, signum)
            else:
                process.send_signal(signum)
            out, err = process.communicate(timeout=60)
            where = f"seed {seed}, stop {attempt} ({signal.Signals(signum).name} at {moment:.3f} s)"
            self.assertIn(process.returncode, (0, 128 + signum, -signum), where)
            self.assertEqual(err, b"", where)
            printed = out.decode().splitlines()
            if process.returncode == 0:
                self.assertEqual(printed, sorted(whole), where)
            left = tree(folder)
            self.assertEqual(sorted(left), sorted(pictures + printed), where)
            self.assertEqual({n: left[n] for n in printed}, {n: whole[n] for n in printed},
                             where)


if __name__ == "__main__":
    harness.TOBMP, harness.PROGRAM = (os.path.abspath(path) for path in sys.argv[1:3])
    table.TOBMP = harness.TOBMP
    del sys.argv[1:3]
    unittest.main(verbosity=2)
