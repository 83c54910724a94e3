#!/usr/bin/env bash
# The proof of windows/build-libraries.sh's libraries: builds windows/check's program on
# them for x86_64 and i686 (or the processors named), checks that it imports no DLL but
# Windows' own, runs it under Wine on pictures made here (a PNG, a baseline JPEG, a WebP,
# and TIFFs in LZW, Deflate, PackBits, JPEG, WebP, ZSTD, LZMA and CCITT G4), and compares
# what it decodes with the same program built on Debian's own libraries of the same
# versions. Prints the programs' output and sizes; fails on any difference.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
out=${BWTALLY_WINDOWS_LIBS:-$repo/build-windows-libs}
if [ $# -gt 0 ]; then
    arches=("$@")
else
    arches=(x86_64 i686)
fi

"$here/build-libraries.sh" "${arches[@]}"
out=$(cd "$out" && pwd)
check=$out/check
mkdir -p "$check/pictures"

# The pictures: a gradient with a band of noise (seeded), so that every codec has work.
cd "$check/pictures"
convert -size 97x61 gradient:red-blue \( -size 97x20 xc: +noise Random -seed 7 \) \
    -gravity center -composite -depth 8 -type TrueColor source.ppm
convert source.ppm -define png:exclude-chunks=date,time picture.png
convert source.ppm -quality 90 -sampling-factor 2x2 picture.jpg
convert source.ppm -quality 80 picture.webp
for codec in lzw zip packbits jpeg webp zstd lzma; do
    convert source.ppm -compress none -define tiff:rows-per-strip=16 uncompressed.tif
    tiffcp -c "$codec" uncompressed.tif "picture-$codec.tif"
done
convert source.ppm -threshold 50% -type bilevel -compress Group4 picture-g4.tif
pictures=(picture.png picture.jpg picture.webp picture-lzw.tif picture-zip.tif
    picture-packbits.tif picture-jpeg.tif picture-webp.tif picture-zstd.tif picture-lzma.tif
    picture-g4.tif)

# The same program on Debian's own libraries: the pixels it decodes are the reference.
# shellcheck disable=SC2046 # pkg-config's flags are words
g++ -std=c++20 -O2 -Wall -Wextra -Wpedantic -Werror -fno-exceptions -o "$check/libraries-check" \
    "$here/check/libraries_check.cpp" $(pkg-config --cflags --libs libpng libjpeg libtiff-4 \
    libwebp libwebpdemux lcms2 zlib libzstd liblzma)
"$check/libraries-check" "${pictures[@]}" >"$check/linux.txt"

export WINEDEBUG=-all WINEPREFIX=$check/wineprefix
# A Wine prefix of its own, made before the first run, whose making prints its own lines.
if [ ! -d "$WINEPREFIX" ]; then
    wineboot -i >/dev/null 2>&1 || true
fi
# Windows' own DLLs, the only ones the program may import.
allowed='^(KERNEL32|msvcrt|USER32|ADVAPI32|WS2_32|bcrypt|SHELL32|ole32)\.dll$'
status=0
for arch in "${arches[@]}"; do
    build=$check/build-$arch
    cmake -S "$here/check" -B "$build" --toolchain "$repo/cmake/mingw-w64.cmake" \
        -DBWTALLY_MINGW_PROCESSOR="$arch" -DBWTALLY_WINDOWS_LIBS="$out" -DCMAKE_BUILD_TYPE=Release >"$build.log"
    cmake --build "$build" >>"$build.log"
    exe=$build/libraries-check.exe
    dlls=$("$arch-w64-mingw32-objdump" -p "$exe" | sed -n 's/^\s*DLL Name: //p' | sort | tr '\n' ' ')
    "$arch-w64-mingw32-strip" -o "$exe.stripped" "$exe"
    echo "$arch: libraries-check.exe $(stat -c %s "$exe") bytes ($(stat -c %s "$exe.stripped")" \
        "stripped), imports $dlls"
    for dll in $dlls; do
        if ! [[ $dll =~ $allowed ]]; then
            echo "$arch: imports $dll, not one of Windows' own DLLs"
            status=1
        fi
    done
    "$repo/cmake/wine-retry.sh" wine "$exe" "${pictures[@]}" | tr -d '\r' >"$check/$arch.txt"
    cat "$check/$arch.txt"
    # The versions and the pixels as on Linux; the codec list aside (Debian's libtiff also
    # has JBIG and LERC).
    if ! diff <(sed 2d "$check/linux.txt") <(sed 2d "$check/$arch.txt"); then
        echo "$arch: decodes otherwise than Debian's libraries on Linux"
        status=1
    fi
done
exit $status
