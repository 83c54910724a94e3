#!/usr/bin/env bash
# Builds the C++ converter's libraries for its Windows build, static, with MinGW-w64 (the
# POSIX thread model compilers, through cmake/mingw-w64.cmake), for x86_64 and i686 (or the
# processors named on the command line), and what the Linux builds lack of them for a GNU
# triplet named on the command line (x86_64-linux-gnu natively; aarch64-linux-gnu,
# arm-linux-gnueabihf, s390x-linux-gnu through cmake/debian-cross.cmake):
#   zlib, libzstd, xz-utils' liblzma, libjpeg-turbo (its SIMD through nasm), libpng1.6,
#   libwebp (with libwebpdemux and libwebpmux), lcms2, tiff (on all of them: CCITT G3/G4,
#   LZW, PackBits, Deflate, PixarLog, JPEG and old JPEG, WebP, ZSTD, LZMA; not JBIG, LERC
#   nor libdeflate, which Debian's libtiff has too).
# Each is Debian 12's source package at the version windows/versions pins, with Debian's
# patches applied by dpkg-source; the repository holds none of their code.
#
# On Linux the static builds (BWTALLY_STATIC) link Debian's own .a files of the -dev
# packages, but liblcms2-dev has none: lcms2 is built for every triplet. Debian 12's
# long-term support carries no s390x, so its s390x packages stay older than amd64's and
# cannot be installed beside them (multiarch wants one version): for s390x-linux-gnu every
# library is built, and both s390x trees link these.
#
# The road, into BWTALLY_WINDOWS_LIBS (default build-windows-libs/ at the repository's top),
# for a Linux triplet BWTALLY_LINUX_LIBS (default build-linux-libs/):
#   sources/          the .dsc, .orig and .debian files, fetched once through a private apt
#                     sources list and lists folder (the machine's apt setup is left alone);
#                     the archive's newest version must be the pinned one
#   apt/              that private apt state
#   ARCH/src/NAME     the unpacked source, patched; ARCH/build/NAME its CMake build
#   ARCH/prefix       include/, lib/ (lib/cmake, lib/pkgconfig), share/licenses/NAME/
#                     (upstream's licence, Debian's copyright, SOURCE naming the version)
#   ARCH/stamps/NAME  what the library was built from; ARCH/logs/NAME.log its output
# A library is rebuilt when its stamp differs: its version or a dependency's, this script,
# the lcms2 build, the toolchain file, or the compiler's, cmake's or nasm's version; a run
# that finds every stamp current does nothing. Each library prints one line.
#
# Reproducible: every library is built with SOURCE_DATE_EPOCH from its debian/changelog,
# source and build paths mapped away (-ffile-prefix-map; nasm given relative ones), and
# deterministic archives, so two builds give the same libraries' bytes in any folder whose
# path has no spaces (under one with spaces, the paths stay in them: see configure). The
# .pc and CMake files the libraries install name the prefix, as they must.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
pins=$here/versions
jobs=$(nproc)

# The build order: each library after those it links.
all_libraries=(zlib libzstd xz-utils libjpeg-turbo libpng1.6 libwebp lcms2 tiff)
declare -A depends=([libpng1.6]="zlib" [tiff]="zlib libzstd xz-utils libjpeg-turbo libwebp")

fail() {
    echo "build-libraries.sh: $*" >&2
    exit 1
}

if [ $# -gt 0 ]; then
    arches=("$@")
else
    arches=(x86_64 i686)
fi
# One kind a run: Windows' processors, or Linux's triplets (their own folder).
kind=
for arch in "${arches[@]}"; do
    case $arch in
    x86_64 | i686) this=windows ;;
    x86_64-linux-gnu | aarch64-linux-gnu | arm-linux-gnueabihf | s390x-linux-gnu) this=linux ;;
    *) fail "unknown processor $arch: x86_64 or i686, or a Linux triplet (x86_64-linux-gnu," \
        "aarch64-linux-gnu, arm-linux-gnueabihf, s390x-linux-gnu)" ;;
    esac
    [ -z "$kind" ] || [ "$kind" = "$this" ] || fail "Windows' processors and Linux's triplets in separate runs"
    kind=$this
done
if [ "$kind" = windows ]; then
    out=${BWTALLY_WINDOWS_LIBS:-$repo/build-windows-libs}
    toolchain_file=mingw-w64.cmake
else
    out=${BWTALLY_LINUX_LIBS:-$repo/build-linux-libs}
    toolchain_file=debian-cross.cmake
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)

# The libraries a processor's build lacks: on Linux, lcms2 alone where Debian's packages
# install (x86_64, arm64, armhf).
libraries_of() {
    case $1 in
    x86_64-linux-gnu | aarch64-linux-gnu | arm-linux-gnueabihf) echo lcms2 ;;
    *) echo "${all_libraries[@]}" ;;
    esac
}

for tool in cmake make dpkg-source dpkg-parsechangelog apt-get apt-cache nasm; do
    command -v "$tool" >/dev/null || fail "$tool is missing (apt-get install ${tool/dpkg-*/dpkg-dev})"
done

declare -A version
while read -r name pinned rest; do
    case $name in '' | '#'*) continue ;; esac
    [ -z "$rest" ] || fail "$pins: one source package and its version a line: $name $pinned $rest"
    version[$name]=$pinned
done <"$pins"
for name in "${all_libraries[@]}"; do
    [ -n "${version[$name]:-}" ] || fail "$pins pins no version of $name"
done

# The C compiler of a processor.
compiler_of() {
    case $1 in
    x86_64 | i686) echo "$1-w64-mingw32-gcc-posix" ;;
    *) echo "$1-gcc" ;;
    esac
}

# What every library's build depends on besides its own version: this script, the lcms2
# build, the toolchain files, and the tools' versions.
recipe() {
    local arch=$1
    {
        sha256sum "$here/build-libraries.sh" "$here/lcms2/CMakeLists.txt" "$repo/cmake/$toolchain_file" |
            cut -d' ' -f1
        "$(compiler_of "$arch")" --version | head -1
        cmake --version | head -1
        nasm -v
    } | sha256sum | cut -d' ' -f1
}

stamp_of() {
    local name=$1 recipe=$2 dep
    printf '%s %s\n' "$name" "${version[$name]}"
    for dep in ${depends[$name]:-}; do
        printf '%s %s\n' "$dep" "${version[$dep]}"
    done
    printf 'recipe %s\n' "$recipe"
}

# The file name dpkg gives a version: without its epoch.
dsc_of() {
    local name=$1
    echo "$out/sources/${name}_${version[$name]#*:}.dsc"
}

# Fetches the pinned sources that sources/ lacks. The sources lists are the machine's own,
# each deb line made a deb-src one, in a private folder with private lists and cache.
apt_options=()
fetch_sources() {
    local missing=() name
    for name in "$@"; do
        [ -f "$(dsc_of "$name")" ] || missing+=("$name")
    done
    [ ${#missing[@]} -gt 0 ] || return 0
    local apt=$out/apt file
    rm -rf "$apt"
    mkdir -p "$apt/sources.list.d" "$apt/lists/partial" "$apt/cache/archives/partial"
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] && sed 's/^Types: deb$/Types: deb-src/' "$file" >"$apt/sources.list.d/$(basename "$file")"
    done
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$file" ] && sed -n 's/^deb /deb-src /p' "$file" >"$apt/sources.list.d/$(basename "$file" .list).list"
    done
    apt_options=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$apt/sources.list.d"
        -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache")
    # As root apt downloads as _apt, who may not enter this folder: root downloads here.
    [ "$(id -u)" != 0 ] || apt_options+=(-o "APT::Sandbox::User=root")
    apt-get "${apt_options[@]}" -qq update >"$apt/update.log" 2>&1 ||
        fail "apt-get update of Debian's source lists failed: $apt/update.log"
    local found=() newest candidate
    for name in "${missing[@]}"; do
        newest=
        while read -r candidate; do
            if [ -z "$newest" ] || dpkg --compare-versions "$candidate" gt "$newest"; then
                newest=$candidate
            fi
        done < <(apt-cache "${apt_options[@]}" showsrc "$name" 2>/dev/null |
            awk -v name="$name" '/^Package: /{p=$2} /^Version: / && p==name {print $2}')
        [ -n "$newest" ] || fail "Debian's archive has no source package $name"
        if dpkg --compare-versions "$newest" lt "${version[$name]}"; then
            fail "Debian's archive has $name $newest, older than the ${version[$name]} that" \
                "windows/versions pins: are this machine's apt sources Debian 12's, and current?"
        fi
        if [ "$newest" != "${version[$name]}" ]; then
            fail "Debian's archive has $name $newest, windows/versions pins ${version[$name]}:" \
                "a security update has replaced it; read its debian/changelog, then set" \
                "its line in windows/versions to \"$name $newest\" and run this again"
        fi
        found+=("$name ${version[$name]}")
    done
    local download=$out/sources.partial
    rm -rf "$download"
    mkdir -p "$download" "$out/sources"
    for name in "${missing[@]}"; do
        (cd "$download" && apt-get "${apt_options[@]}" -qq source --download-only "$name=${version[$name]}") \
            >>"$apt/source.log" 2>&1 || fail "apt-get source $name=${version[$name]} failed: $apt/source.log"
    done
    mv "$download"/* "$out/sources/"
    rmdir "$download"
    local IFS=,
    echo "fetched Debian's sources:${found[*]/#/ }"
}

# Configures a CMake project for ARCH into the library's build folder: no build type (the
# flags are these alone, as Debian's builds have them), static, installing into the prefix.
configure() {
    local source=$1
    shift
    # Some builds split the flags at spaces (libpng's runs the compiler from CMake itself):
    # under a path with spaces, the paths stay unmapped, and the bytes depend on the folder.
    local flags=-O2 pic=()
    # Linux: position-independent objects, for the static-pie programs that link them.
    [[ "$arch" != *-linux-gnu ]] || pic=(-DCMAKE_POSITION_INDEPENDENT_CODE=ON)
    if [[ "$out" != *[[:space:]]* ]]; then
        flags+=" -ffile-prefix-map=$src=/usr/src/$name -ffile-prefix-map=$build=/usr/src/$name/build"
    fi
    cmake -S "$source" -B "$build" -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=None -DCMAKE_C_FLAGS="$flags $extra_flags" \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
        -DCMAKE_C_ARCHIVE_CREATE="<CMAKE_AR> qcD <TARGET> <LINK_FLAGS> <OBJECTS>" \
        -DCMAKE_C_ARCHIVE_APPEND="<CMAKE_AR> qD <TARGET> <LINK_FLAGS> <OBJECTS>" \
        -DCMAKE_C_ARCHIVE_FINISH="<CMAKE_RANLIB> -D <TARGET>" "${pic[@]}" "$@"
}

compile() {
    cmake --build "$build" -j"$jobs" "$@"
}

build_zlib() {
    # Debian's source leaves out win32/, whose resource zlib's CMake build names for its
    # shared library everywhere but MinGW; that library is not built, its name suffices.
    [[ "$arch" != *-linux-gnu ]] || { mkdir -p "$src/win32" && : >"$src/win32/zlib1.rc"; }
    configure "$src"
    compile --target zlibstatic
    # Named libzlibstatic.a on Windows, libz.a elsewhere.
    install -D -m 644 "$(ls "$build"/libz*.a)" "$prefix/lib/libz.a"
    install -m 644 "$src/zlib.h" "$build/zconf.h" "$prefix/include/"
    install -D -m 644 "$build/zlib.pc" "$prefix/lib/pkgconfig/zlib.pc"
    licences LICENSE
}

build_libzstd() {
    configure "$src/build/cmake" -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_SHARED=OFF \
        -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF -DZSTD_BUILD_CONTRIB=OFF \
        -DZSTD_LEGACY_SUPPORT=ON -DZSTD_MULTITHREAD_SUPPORT=ON
    compile
    cmake --install "$build"
    # Dual-licensed: the BSD licence is the one taken.
    licences LICENSE
}

build_xz-utils() {
    configure "$src"
    compile --target liblzma
    cmake --install "$build" --component liblzma_Development
    pkg_config_file liblzma lzma -pthread
    licences COPYING
}

build_libjpeg-turbo() {
    # nasm writes the name of the source it is given into the object's .file symbol: given
    # by its path from the working folder, it is the same under any build folder.
    local nasm=$build/nasm-relative
    mkdir -p "$build"
    cat >"$nasm" <<'EOF'
#!/usr/bin/env bash
args=("$@")
last=$((${#args[@]} - 1))
if [[ "${args[last]}" == *.asm ]] && [ -f "${args[last]}" ]; then
    args[last]=$(realpath -s --relative-to=. "${args[last]}")
fi
exec nasm --reproducible "${args[@]}"
EOF
    chmod +x "$nasm"
    # SIMD where libjpeg-turbo has it: x86 (through nasm), not s390x.
    local simd=ON
    [ "$arch" != s390x-linux-gnu ] || simd=OFF
    configure "$src" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF \
        -DWITH_JAVA=OFF -DWITH_SIMD=$simd -DREQUIRE_SIMD=$simd -DCMAKE_ASM_NASM_COMPILER="$nasm"
    compile
    cmake --install "$build"
    licences LICENSE.md README.ijg
}

build_libpng1.6() {
    configure "$src" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_EXECUTABLES=OFF -DPNG_TESTS=OFF \
        -Dld-version-script=OFF
    compile
    cmake --install "$build"
    licences LICENSE
}

build_libwebp() {
    configure "$src" -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF -DWEBP_BUILD_DWEBP=OFF \
        -DWEBP_BUILD_GIF2WEBP=OFF -DWEBP_BUILD_IMG2WEBP=OFF -DWEBP_BUILD_VWEBP=OFF \
        -DWEBP_BUILD_WEBPINFO=OFF -DWEBP_BUILD_WEBPMUX=OFF -DWEBP_BUILD_EXTRAS=OFF \
        -DWEBP_BUILD_LIBWEBPMUX=ON
    compile
    cmake --install "$build"
    licences COPYING PATENTS
}

build_lcms2() {
    configure "$here/lcms2" -DLCMS2_SOURCE_DIR="$src"
    compile
    cmake --install "$build"
    pkg_config_file lcms2 lcms2 "-lm -pthread"
    licences COPYING
}

# A pkg-config file, as Debian's names it, where the library's build installs none: the
# Linux builds' static link reads each library's dependencies from them.
pkg_config_file() {
    local module=$1 library=$2 private=$3 upstream=${version[$name]#*:}
    upstream=${upstream%-*}
    mkdir -p "$prefix/lib/pkgconfig"
    printf '%s\n' "prefix=$prefix" "Name: $module" "Version: $upstream" \
        "Description: $name" "Libs: -L\${prefix}/lib -l$library" "Libs.private: $private" \
        "Cflags: -I\${prefix}/include" >"$prefix/lib/pkgconfig/$module.pc"
}

build_tiff() {
    # tif_lzma.c includes lzma.h, which declares its functions dllimport unless told that
    # liblzma is static.
    extra_flags=-DLZMA_API_STATIC
    configure "$src" -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF \
        -Dtiff-opengl=OFF -Dcxx=OFF -Dtiff-deprecated=OFF -Djbig=OFF -Dlerc=OFF \
        -Dlibdeflate=OFF -Djpeg12=OFF -Dzlib=ON -Dpixarlog=ON -Djpeg=ON -Dold-jpeg=ON \
        -Dwebp=ON -Dzstd=ON -Dlzma=ON -Dccitt=ON -Dpackbits=ON -Dlzw=ON
    # An option whose library CMake did not find is quietly off: each codec must be on.
    local codec
    for codec in CCITT_SUPPORT PACKBITS_SUPPORT LZW_SUPPORT ZIP_SUPPORT PIXARLOG_SUPPORT \
        JPEG_SUPPORT OJPEG_SUPPORT WEBP_SUPPORT ZSTD_SUPPORT LZMA_SUPPORT; do
        grep -qs "^#define $codec 1" "$build/libtiff/tiffconf.h" "$build/libtiff/tif_config.h" ||
            { echo "libtiff's build lacks $codec"; return 1; }
    done
    compile
    cmake --install "$build"
    licences LICENSE.md
}

# Upstream's licence files, Debian's copyright, and the source package's version.
licences() {
    local dir=$prefix/share/licenses/$name file
    rm -rf "$dir"
    mkdir -p "$dir"
    for file in "$@"; do
        install -m 644 "$src/$file" "$dir/"
    done
    install -m 644 "$src/debian/copyright" "$dir/copyright"
    echo "Built from Debian 12's source package $name ${version[$name]}." >"$dir/SOURCE"
}

# Unpacks NAME for ARCH (dpkg-source checks the files against the .dsc and applies
# Debian's patches) and builds it; one line, or the end of its log on a failure.
build_library() {
    local arch=$1 name=$2 stamp=$3
    local dir=$out/$arch
    local src=$dir/src/$name build=$dir/build/$name prefix=$dir/prefix
    local toolchain=$dir/toolchain.cmake log=$dir/logs/$name.log extra_flags=
    local start=$SECONDS
    rm -rf "$src" "$build" "$dir/stamps/$name"
    mkdir -p "$dir/src" "$dir/logs" "$dir/stamps" "$prefix/include" "$prefix/lib"
    # In the background and waited for: set -e holds in a subshell only where its status is
    # not tested.
    (
        set -e
        dpkg-source --no-copy -x "$(dsc_of "$name")" "$src"
        SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$src/debian/changelog" -STimestamp)
        export SOURCE_DATE_EPOCH
        "build_$name"
    ) >"$log" 2>&1 &
    if ! wait $!; then
        tail -n 30 "$log" >&2
        fail "$arch $name ${version[$name]}: failed, its log is $log"
    fi
    # What the libraries' installs bring besides the libraries: their programs and manuals.
    rm -rf "${prefix:?}/bin" "$prefix/share/man" "$prefix/share/doc"
    printf '%s\n' "$stamp" >"$dir/stamps/$name"
    echo "$arch $name ${version[$name]}: built in $((SECONDS - start)) s"
}

# The toolchain file of the libraries' builds: the repository's, with the prefix searched
# first (find_package and find_library look under it for what the earlier libraries put).
# On Linux natively, no other processor's files are at hand, and lcms2 links nothing.
write_toolchain() {
    local arch=$1 dir=$out/$1
    mkdir -p "$dir"
    case $arch in
    x86_64 | i686)
        printf '%s\n' "set(BWTALLY_MINGW_PROCESSOR $arch)" "include(\"$repo/cmake/mingw-w64.cmake\")" \
            "list(PREPEND CMAKE_FIND_ROOT_PATH \"$dir/prefix\")" ;;
    x86_64-linux-gnu) printf '%s\n' "set(CMAKE_C_COMPILER $arch-gcc)" ;;
    *) printf '%s\n' "set(BWTALLY_CROSS_TRIPLET $arch)" "include(\"$repo/cmake/debian-cross.cmake\")" \
        "list(PREPEND CMAKE_FIND_ROOT_PATH \"$dir/prefix\")" \
        "set(ENV{PKG_CONFIG_LIBDIR} \"$dir/prefix/lib/pkgconfig:\$ENV{PKG_CONFIG_LIBDIR}\")" ;;
    esac >"$dir/toolchain.cmake.new"
    if cmp -s "$dir/toolchain.cmake.new" "$dir/toolchain.cmake"; then
        rm "$dir/toolchain.cmake.new"
    else
        mv "$dir/toolchain.cmake.new" "$dir/toolchain.cmake"
    fi
}

for arch in "${arches[@]}"; do
    recipe=$(recipe "$arch")
    read -r -a libraries <<<"$(libraries_of "$arch")"
    current=0
    for name in "${libraries[@]}"; do
        stamp=$(stamp_of "$name" "$recipe")
        # Current when its stamp is this one and the prefix still holds what it installed.
        if [ -f "$out/$arch/stamps/$name" ] && [ "$(cat "$out/$arch/stamps/$name")" = "$stamp" ] &&
            [ -f "$out/$arch/prefix/share/licenses/$name/SOURCE" ]; then
            current=$((current + 1))
            continue
        fi
        fetch_sources "${libraries[@]}"
        write_toolchain "$arch"
        build_library "$arch" "$name" "$stamp"
    done
    if [ "$current" = ${#libraries[@]} ]; then
        echo "$arch: the ${#libraries[@]} libraries are up to date in $out/$arch/prefix"
    fi
done
