"""bwtally-tobmp in C++ against the Python converter, the reference until the switch: every
picture of the Python converter's tables and of other writers converted by both, their
outputs compared byte for byte, and their refusal lines word for word.

Usage: /usr/bin/python3 test_converter.py TOBMP PROGRAM [unittest arguments]
  TOBMP  the Python converter; PROGRAM  the C++ converter.
"""

import os
import shutil
import subprocess
import sys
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
OTHER_WRITERS = os.path.join(HERE, "..", "tobmp-wic", "other_writers.sh")


def run_python(args, cwd):
    return subprocess.run([sys.executable, TOBMP] + args, cwd=cwd, capture_output=True,
                          preexec_fn=table.default_stop_signals)


def run_program(args, cwd):
    return subprocess.run([PROGRAM] + args, cwd=cwd, capture_output=True,
                          preexec_fn=table.default_stop_signals)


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


class SameBytes(Scratch):
    def test_every_picture_of_both_tables(self):
        self.compare_cases(table.CASES + table.EXACT_CASES)

    def test_hostile_files_as_the_python_converter_takes_them(self):
        # Refused in the same line, within 10 s, with nothing left; or the same bytes.
        # Those refused in their decoder's words: refused in one line, nothing left.
        python_folder, program_folder = self.path("python"), self.path("program")
        for case in table.HOSTILE_CASES + table.LARGE_HOSTILE_CASES:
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


class OtherWriters(Scratch):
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
