# The C++ converter's libraries on Linux where some program links them statically: the
# static trees (BWTALLY_STATIC, the release's tarballs: one program for every Linux), the
# cross trees with their tests (cmake/debian-cross.cmake: the tests run under qemu-user,
# linked -static), and s390x (every library static, from windows/build-libraries.sh).
# Include this file after project(), in the folder whose targets link them; in a native
# dynamic build, or a cross one without tests, it does nothing, and the finds that follow
# it take Debian's shared libraries. BWTALLY_LINUX_LIBRARIES_READY is false when a static
# link is wanted and its prefix is not there: the converter is then left out, as the
# Windows build leaves it out without its own.
#
# It gives the targets the dynamic build takes from CMake's find modules and pkg-config,
# under the same names, so one link line serves every build:
#   PNG::PNG JPEG::JPEG TIFF::TIFF ZLIB::ZLIB PkgConfig::WEBP PkgConfig::LCMS2
# and sets PNG_FOUND JPEG_FOUND TIFF_FOUND ZLIB_FOUND WEBP_FOUND LCMS2_FOUND. Each target
# is, for bwtally-tobmp, the program as it ships: Debian's shared library in a cross
# tree (the arm64 and armhf packages depend on Debian's), the static link otherwise; and
# for every other program (the tests), the static link. The static link is the library's
# .a file and, after it, the .a files it needs in turn, as `pkg-config --static` lists them
# (libtiff.a: libwebp, libLerc, libjbig, libzstd, liblzma, libjpeg, libdeflate, libz),
# looked for in BWTALLY_LINUX_LIBS/TRIPLET/prefix first (lcms2, whose Debian package has
# no .a; every library for s390x), then in Debian's -dev packages for the triplet
# (/usr/lib/TRIPLET). With BWTALLY_STATIC, bwtally-tobmp links -static-pie (or -static)
# as bwtally does.
if(NOT BWTALLY_LINUX_LIBS)
  if(DEFINED ENV{BWTALLY_LINUX_LIBS})
    set(BWTALLY_LINUX_LIBS "$ENV{BWTALLY_LINUX_LIBS}") # as the script takes it
  else()
    set(BWTALLY_LINUX_LIBS "${PROJECT_SOURCE_DIR}/build-linux-libs")
  endif()
endif()
set(BWTALLY_LINUX_PREFIX "${BWTALLY_LINUX_LIBS}/${CMAKE_LIBRARY_ARCHITECTURE}/prefix")
set(static_alone FALSE) # every library built into the prefix, none of Debian's at hand
if(EXISTS "${BWTALLY_LINUX_PREFIX}/lib/libtiff.a")
  set(static_alone TRUE)
endif()
set(BWTALLY_LINUX_LIBRARIES_READY TRUE)
if(NOT (BWTALLY_STATIC OR static_alone OR
        (CMAKE_CROSSCOMPILING AND BUILD_TESTING AND BWTALLY_BUILD_TESTS)))
  return()
endif()
if(NOT EXISTS "${BWTALLY_LINUX_PREFIX}/lib/liblcms2.a")
  message(STATUS "bwtally-tobmp (C++) not built: no static Little CMS 2 in "
                 "${BWTALLY_LINUX_PREFIX} (run windows/build-libraries.sh "
                 "${CMAKE_LIBRARY_ARCHITECTURE} first; BWTALLY_LINUX_LIBS names its folder)")
  set(BWTALLY_LINUX_LIBRARIES_READY FALSE)
  return()
endif()
find_package(PkgConfig REQUIRED)

# The static link of the pkg-config MODULES, as the interface target TARGET.
function(bwtally_static_library target)
  # The prefix's .pc files before the system's (PKG_CONFIG_PATH is read before the default
  # folders, or those the cross toolchain file names in PKG_CONFIG_LIBDIR).
  set(ENV{PKG_CONFIG_PATH} "${BWTALLY_LINUX_PREFIX}/lib/pkgconfig")
  string(MAKE_C_IDENTIFIER "${target}" pc) # pkg-config's cache, one a target
  pkg_check_modules(${pc} REQUIRED ${ARGN})
  unset(ENV{PKG_CONFIG_PATH})
  set(libraries)
  foreach(name IN LISTS ${pc}_STATIC_LIBRARIES)
    if(name MATCHES "^(m|dl|rt|pthread|c)$")
      # The C library's own: the link takes its static or shared form with the program's.
      list(APPEND libraries ${name})
      continue()
    endif()
    find_library(bwtally_static_${name} NAMES lib${name}.a NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH
                 PATHS ${${pc}_STATIC_LIBRARY_DIRS} "${BWTALLY_LINUX_PREFIX}/lib"
                       "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}")
    if(NOT bwtally_static_${name})
      message(FATAL_ERROR "${target} needs lib${name}.a (pkg-config --static --libs ${ARGN}): "
                          "install its -dev package for ${CMAKE_LIBRARY_ARCHITECTURE}")
    endif()
    list(APPEND libraries ${bwtally_static_${name}})
  endforeach()
  add_library(${target} INTERFACE IMPORTED)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${${pc}_STATIC_INCLUDE_DIRS}"
    INTERFACE_COMPILE_OPTIONS "${${pc}_STATIC_CFLAGS_OTHER}"
    INTERFACE_LINK_LIBRARIES "${libraries}"
    INTERFACE_LINK_OPTIONS "${${pc}_STATIC_LDFLAGS_OTHER}")
endfunction()

# NAME (PNG::PNG): for bwtally-tobmp the shared library of the MODULES where the
# program links Debian's (a cross tree's), else their static link; for the rest the static
# link. Sets NAME's FOUND_VARIABLE.
function(bwtally_library name found_variable)
  string(MAKE_C_IDENTIFIER "bwtally_${name}" id)
  bwtally_static_library(bwtally_static::${id} ${ARGN})
  set(program bwtally_static::${id})
  if(CMAKE_CROSSCOMPILING AND NOT BWTALLY_STATIC AND NOT static_alone)
    pkg_check_modules(${id}_shared REQUIRED IMPORTED_TARGET ${ARGN})
    set(program PkgConfig::${id}_shared)
  endif()
  add_library(${name} INTERFACE IMPORTED)
  set_property(TARGET ${name} PROPERTY INTERFACE_LINK_LIBRARIES
    "$<IF:$<STREQUAL:$<TARGET_PROPERTY:NAME>,bwtally-tobmp>,${program},bwtally_static::${id}>")
  set(${found_variable} TRUE PARENT_SCOPE)
endfunction()

bwtally_library(ZLIB::ZLIB ZLIB_FOUND zlib)
bwtally_library(PNG::PNG PNG_FOUND libpng16)
bwtally_library(JPEG::JPEG JPEG_FOUND libjpeg)
bwtally_library(TIFF::TIFF TIFF_FOUND libtiff-4)
bwtally_library(PkgConfig::WEBP WEBP_FOUND libwebpdemux libwebp)
bwtally_library(PkgConfig::LCMS2 LCMS2_FOUND lcms2)

if(BWTALLY_STATIC)
  # The program links everything in, the C library too: it calls nothing of the C library
  # that loads code at run time, as bwtally calls nothing. The option rides on TIFF::TIFF,
  # which the program links through converter_readers.
  if(BWTALLY_LINKER_HAS_STATIC_PIE)
    set(static_option -static-pie)
  else()
    set(static_option -static)
  endif()
  set_property(TARGET TIFF::TIFF APPEND PROPERTY INTERFACE_LINK_OPTIONS
    "$<$<STREQUAL:$<TARGET_PROPERTY:NAME>,bwtally-tobmp>:${static_option}>")
  # static-pie wants every object position-independent, as bwtally's are.
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()
