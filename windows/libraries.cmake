# The converter's libraries in a Windows build (cmake/mingw-w64.cmake), from the prefix that
# windows/build-libraries.sh makes: include this file after project(), in the folder whose
# targets link them (the targets it makes are that folder's, as find_package's are).
#
# It gives the targets the Linux build takes from Debian's -dev packages, under the same
# names, so one link line serves both:
#   ZLIB::ZLIB PNG::PNG JPEG::JPEG TIFF::TIFF   CMake's own find modules, finding the prefix
#   PkgConfig::WEBP                              libwebpdemux, libwebp (pkg-config's name)
#   PkgConfig::LCMS2                             lcms2
#   bwtally_windows::zstd bwtally_windows::lzma  libtiff's codecs, linked through TIFF::TIFF
# and sets ZLIB_FOUND PNG_FOUND JPEG_FOUND TIFF_FOUND WEBP_FOUND LCMS2_FOUND.
#
# The prefix: BWTALLY_WINDOWS_LIBS (default: the environment's, as the script takes it,
# else build-windows-libs at the source's top), then CMAKE_SYSTEM_PROCESSOR (x86_64 or
# i686, as the toolchain file sets it), then prefix/.
if(DEFINED ENV{BWTALLY_WINDOWS_LIBS})
  set(windows_libs_default "$ENV{BWTALLY_WINDOWS_LIBS}")
else()
  set(windows_libs_default "${CMAKE_SOURCE_DIR}/build-windows-libs")
endif()
set(BWTALLY_WINDOWS_LIBS "${windows_libs_default}"
    CACHE PATH "The folder of windows/build-libraries.sh: its <processor>/prefix is linked")
set(BWTALLY_WINDOWS_PREFIX "${BWTALLY_WINDOWS_LIBS}/${CMAKE_SYSTEM_PROCESSOR}/prefix")
if(NOT EXISTS "${BWTALLY_WINDOWS_PREFIX}/lib/libtiff.a")
  message(FATAL_ERROR "No Windows libraries in ${BWTALLY_WINDOWS_PREFIX}: "
                      "run windows/build-libraries.sh ${CMAKE_SYSTEM_PROCESSOR} first "
                      "(BWTALLY_WINDOWS_LIBS names the folder it builds into)")
endif()

# The toolchain file searches only under its roots: the prefix is put first among them, so
# that a library of the same name in MinGW's own folder is never taken instead.
list(PREPEND CMAKE_FIND_ROOT_PATH "${BWTALLY_WINDOWS_PREFIX}")

find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
find_package(TIFF REQUIRED)
foreach(library ZLIB_LIBRARY_RELEASE PNG_LIBRARY_RELEASE JPEG_LIBRARY_RELEASE
                TIFF_LIBRARY_RELEASE)
  string(FIND "${${library}}" "${BWTALLY_WINDOWS_PREFIX}/" at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "${library} is ${${library}}, outside ${BWTALLY_WINDOWS_PREFIX}: "
                        "a cache of an earlier configuration? Start from an empty build folder")
  endif()
endforeach()

# A static library of the prefix as an imported target, with what it links in turn.
function(bwtally_windows_library target file)
  if(NOT TARGET ${target})
    add_library(${target} STATIC IMPORTED)
    set_target_properties(${target} PROPERTIES
      IMPORTED_LOCATION "${BWTALLY_WINDOWS_PREFIX}/lib/${file}"
      INTERFACE_INCLUDE_DIRECTORIES "${BWTALLY_WINDOWS_PREFIX}/include"
      INTERFACE_LINK_LIBRARIES "${ARGN}")
  endif()
endfunction()

bwtally_windows_library(bwtally_windows::zstd libzstd.a)
bwtally_windows_library(bwtally_windows::lzma liblzma.a)
# lzma.h declares its functions dllimport unless it is told that the library is static.
set_property(TARGET bwtally_windows::lzma PROPERTY INTERFACE_COMPILE_DEFINITIONS LZMA_API_STATIC)
bwtally_windows_library(bwtally_windows::webp libwebp.a)
bwtally_windows_library(bwtally_windows::webpdemux libwebpdemux.a bwtally_windows::webp)
bwtally_windows_library(bwtally_windows::lcms2 liblcms2.a)

# libtiff.a needs its codecs' libraries after it: CMake's FindTIFF knows only a shared one.
set_property(TARGET TIFF::TIFF APPEND PROPERTY INTERFACE_LINK_LIBRARIES
  bwtally_windows::webp bwtally_windows::zstd bwtally_windows::lzma JPEG::JPEG ZLIB::ZLIB)

if(NOT TARGET PkgConfig::WEBP)
  add_library(PkgConfig::WEBP INTERFACE IMPORTED)
  set_property(TARGET PkgConfig::WEBP PROPERTY INTERFACE_LINK_LIBRARIES bwtally_windows::webpdemux)
endif()
if(NOT TARGET PkgConfig::LCMS2)
  add_library(PkgConfig::LCMS2 INTERFACE IMPORTED)
  set_property(TARGET PkgConfig::LCMS2 PROPERTY INTERFACE_LINK_LIBRARIES bwtally_windows::lcms2)
endif()
set(WEBP_FOUND TRUE)
set(LCMS2_FOUND TRUE)
