#!/usr/bin/env bash
# The program as distributions build it, against the Release build: link-time optimisation
# (Ubuntu's and Fedora's packages), MinSizeRel (-Os), Fedora's whole flag set, and the
# static program of the release's tarballs, each in a tree of its own (build-bench-BUILD), timed on the wide and the narrow 256 MiB images of
# bench/run.sh, page cache warm, all builds alternating run by run, 30 runs each after 5 of
# warm-up, judged on the medians. Target: each at most 1.15 x the Release build.
# Usage: bench/builds.sh [DIR], DIR as for bench/run.sh (the images are shared with it).
set -euo pipefail
cd "$(dirname "$0")/.."
work=${1:-${TMPDIR:-/tmp}/bwtally-bench}
mkdir -p "$work"

cmake --preset bench >/dev/null
cmake --build --preset bench -j"$(nproc)" >/dev/null
fedora_cxxflags="-O2 -flto=auto -ffat-lto-objects -fexceptions -g -grecord-gcc-switches -pipe -Wall -Werror=format-security -Wp,-U_FORTIFY_SOURCE,-D_FORTIFY_SOURCE=3 -Wp,-D_GLIBCXX_ASSERTIONS -fstack-protector-strong -m64 -march=x86-64 -mtune=generic -fasynchronous-unwind-tables -fstack-clash-protection -fcf-protection -fno-omit-frame-pointer -mno-omit-leaf-frame-pointer"
fedora_ldflags="-Wl,-z,relro -Wl,--as-needed -Wl,-z,now -flto=auto"
configure() {
    local name=$1
    shift
    cmake --preset default -B "build-bench-$name" -DBUILD_TESTING=OFF "$@" >/dev/null
    cmake --build "build-bench-$name" -j"$(nproc)" >/dev/null
}
configure lto -DCMAKE_CXX_FLAGS=-flto=auto -DCMAKE_EXE_LINKER_FLAGS=-flto=auto
configure minsizerel -DCMAKE_BUILD_TYPE=MinSizeRel
configure fedora "-DCMAKE_CXX_FLAGS=$fedora_cxxflags" "-DCMAKE_EXE_LINKER_FLAGS=$fedora_ldflags"
configure static -DBWTALLY_STATIC=ON

python3 - "$PWD" "$work" <<'PY'
import os, statistics, subprocess, sys, time
root, work = sys.argv[1:3]
builds = {"release": f"{root}/build-bench/bwtally", "lto": f"{root}/build-bench-lto/bwtally",
          "minsizerel": f"{root}/build-bench-minsizerel/bwtally",
          "fedora": f"{root}/build-bench-fedora/bwtally",
          "static": f"{root}/build-bench-static/bwtally"}
ok = True
for width, height in ((32768, 65536), (100, 16777216)):
    image = os.path.join(work, f"page-{width}x{height}.bmp")
    if not os.path.exists(image):
        subprocess.run([f"{root}/build-bench/bench/make_bitmap", image, str(width), str(height)],
                       check=True)
    print(f"\n== {width} x {height}, {os.path.getsize(image)} bytes, page cache warm")
    times = {name: [] for name in builds}
    for round in range(35):  # alternating; the first five rounds warm up
        for name, program in builds.items():
            start = time.perf_counter()
            subprocess.run([program, image], stdout=subprocess.DEVNULL, check=True)
            if round >= 5:
                times[name].append((time.perf_counter() - start) * 1000)
    release = statistics.median(times["release"])
    for name, t in times.items():
        ratio = statistics.median(t) / release
        print(f"{name:10} median {statistics.median(t):6.1f} ms, {ratio:.2f} x release")
        ok = ok and ratio <= 1.15
print("target met: every build within 1.15 x release" if ok else "TARGET MISSED")
sys.exit(0 if ok else 1)
PY
