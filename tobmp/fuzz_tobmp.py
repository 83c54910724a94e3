#!/usr/bin/python3
"""Mutation fuzzing of bwtally-tobmp, the program itself: pictures of every kind from its
test tables (and their hostile files), each changed at random (bits and bytes flipped,
lengths and offsets set to large or wrapping values, the file cut short or a part of it
repeated), then converted. Each run must end within its time, under a memory limit, with
status 0, its names printed, standard error empty and each BMP whole (the counted kind,
its size the one its header says), or with status 1 and one line naming the picture:
never a traceback, a hang, another status or a file left behind.

Usage: /usr/bin/python3 fuzz_tobmp.py TOBMP SECONDS [SEED]
  TOBMP  the converter: the C++ program, or the Python one (run by this Python).
A failing input is kept in the folder of $BWTALLY_FUZZ_ARTIFACTS (default build-fuzz/).
"""

import os
import random
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_tobmp as table  # noqa: E402

RUN_SECONDS = 30  # one picture; the largest a mutation can claim is refused or converted
MEMORY = 4 << 30  # address space of one run: a claimed size must be refused, not held
LARGEST_SEED = 64 << 10
WIDE_VALUES = (0, 1, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF, 0x7FFFFFFF, 0x80000000,
               0xFFFFFFF0, 0xFFFFFFFF)


def seeds():
    """(name, bytes) of every picture the tables make, small enough to mutate quickly."""
    found = []
    for case in table.CASES + table.EXACT_CASES + table.HOSTILE_CASES:
        with tempfile.TemporaryDirectory() as folder:
            if case(folder) is None:
                continue
            for name in sorted(os.listdir(folder)):
                path = os.path.join(folder, name)
                if os.path.isfile(path) and os.path.getsize(path) <= LARGEST_SEED:
                    with open(path, "rb") as f:
                        found.append((name, f.read()))
    return found


def mutate(data, chance):
    data = bytearray(data)
    for _ in range(chance.randint(1, 6)):
        kind = chance.randrange(5)
        at = chance.randrange(len(data)) if data else 0
        if kind == 0 and data:
            data[at] ^= 1 << chance.randrange(8)
        elif kind == 1 and data:
            data[at] = chance.choice((0, 0xFF, 0x7F, 0x80, chance.randrange(256)))
        elif kind == 2 and len(data) >= 4:
            at = min(at, len(data) - 4)
            order = chance.choice("<>")
            struct.pack_into(order + "I", data, at, chance.choice(WIDE_VALUES))
        elif kind == 3 and len(data) > 8:
            del data[chance.randrange(8, len(data)):]
        elif kind == 4 and data:
            end = min(len(data), at + chance.randrange(1, 64))
            data[at:at] = data[at:end]
    return bytes(data)


def limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY, MEMORY))


def whole_bmp(path):
    """Whether the file is a whole BMP of the kind bwtally counts."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 62 or data[:2] != b"BM":
        return False
    size, = struct.unpack("<I", data[2:6])
    header, width, height, planes, bits = struct.unpack("<IiiHH", data[14:30])
    stride = (width + 31) // 32 * 4
    return (size == len(data) and header == 40 and planes == 1 and bits == 1 and width >= 0
            and height >= 0 and len(data) == 62 + stride * height)


def check_run(tobmp, folder, name):
    """None when the run kept its promises, else what went wrong."""
    try:
        result = subprocess.run(table.command() + ["-j", "1", name], cwd=folder,
                                capture_output=True, timeout=RUN_SECONDS,
                                preexec_fn=limit_memory)
    except subprocess.TimeoutExpired:
        return f"still running after {RUN_SECONDS} s"
    left = sorted(n for n in os.listdir(folder) if n != name)
    err = result.stderr.decode("utf-8", "replace")
    if result.returncode == 1:
        lines = err.splitlines()
        if len(lines) != 1 or not lines[0].startswith(f"bwtally-tobmp: {name}: "):
            return f"status 1 with standard error {err[-2000:]!r}"
        if left:
            return f"refused, and left {left}"
        return None
    if result.returncode != 0:
        return f"status {result.returncode}: {err[-2000:]!r}"
    if err:
        return f"status 0 with standard error {err[-2000:]!r}"
    printed = result.stdout.decode("utf-8", "replace").split()
    if sorted(printed) != left:
        return f"printed {printed}, and the folder holds {left}"
    for output in printed:
        if not whole_bmp(os.path.join(folder, output)):
            return f"{output} is not a whole 1-bit BMP"
    return None


def report_failure(artifacts, kept_name, mutated, what):
    """The failing input kept in the folder `artifacts`, and what went wrong printed."""
    os.makedirs(artifacts, exist_ok=True)
    kept = os.path.join(artifacts, kept_name)
    with open(kept, "wb") as f:
        f.write(mutated)
    print(f"FAILED: {what}; kept as {kept}")


def main(tobmp, seconds, seed):
    table.TOBMP = tobmp  # how the suite starts it (table.command)
    chance = random.Random(seed)
    pictures = seeds()
    artifacts = os.environ.get("BWTALLY_FUZZ_ARTIFACTS", "build-fuzz")
    deadline = time.monotonic() + seconds
    runs = 0
    with tempfile.TemporaryDirectory() as scratch:
        while time.monotonic() < deadline:
            name, data = chance.choice(pictures)
            extension = os.path.splitext(name)[1] or ".bin"
            folder = os.path.join(scratch, str(runs))
            os.mkdir(folder)
            picture = "f" + extension
            mutated = mutate(data, chance)
            with open(os.path.join(folder, picture), "wb") as f:
                f.write(mutated)
            wrong = check_run(tobmp, folder, picture)
            runs += 1
            if wrong is not None:
                report_failure(artifacts, f"tobmp-py-{seed}-{runs}{extension}", mutated,
                               f"{name} mutated (seed {seed}, run {runs}): {wrong}")
                return 1
            shutil.rmtree(folder)
    print(f"{runs} mutated pictures from {len(pictures)} seeds in {seconds} s (seed {seed}): "
          "each converted whole or refused in one line")
    return 0


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    sys.exit(main(os.path.abspath(sys.argv[1]), float(sys.argv[2]),
                  int(sys.argv[3]) if len(sys.argv) == 4 else time.time_ns() % 1000000))
