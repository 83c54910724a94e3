# Cross-compiling for another Linux processor with Debian's cross toolchain for the GNU
# triplet BWTALLY_CROSS_TRIPLET (aarch64-linux-gnu, arm-linux-gnueabihf, s390x-linux-gnu:
# apt-get install crossbuild-essential-arm64, -armhf, -s390x). ctest runs what it builds
# under qemu-user, with the target's C library (see BWTALLY_CROSS_ROOT below).
if(NOT BWTALLY_CROSS_TRIPLET)
  message(FATAL_ERROR "BWTALLY_CROSS_TRIPLET names no target, e.g. aarch64-linux-gnu")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BWTALLY_CROSS_TRIPLET)

# The triplet's first word is the processor: aarch64, arm or s390x, and so is qemu's name.
string(REGEX MATCH "^[^-]+" BWTALLY_CROSS_PROCESSOR "${BWTALLY_CROSS_TRIPLET}")
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${BWTALLY_CROSS_PROCESSOR})

set(CMAKE_C_COMPILER ${BWTALLY_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${BWTALLY_CROSS_TRIPLET}-g++)

# The cross toolchain's own folder, then the machine's root for Debian's multiarch -dev
# packages of the target (libpng-dev:arm64 and the like, in /usr/lib/TRIPLET and
# /usr/include): CMake searches the lib/TRIPLET folders of each root, never the machine's
# own processor's; pkg-config reads the target's .pc files alone.
set(CMAKE_FIND_ROOT_PATH /usr/${BWTALLY_CROSS_TRIPLET} /)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${BWTALLY_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
# Where windows/build-libraries.sh has built every library for the target (s390x: Debian
# 12's s390x packages no longer install beside amd64's), they come first.
if(NOT BWTALLY_LINUX_LIBS AND DEFINED ENV{BWTALLY_LINUX_LIBS})
  set(BWTALLY_LINUX_LIBS "$ENV{BWTALLY_LINUX_LIBS}") # as windows/build-libraries.sh takes it
elseif(NOT BWTALLY_LINUX_LIBS)
  get_filename_component(BWTALLY_LINUX_LIBS "${CMAKE_CURRENT_LIST_DIR}/../build-linux-libs" ABSOLUTE)
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BWTALLY_LINUX_LIBS)
set(BWTALLY_CROSS_PREFIX "${BWTALLY_LINUX_LIBS}/${BWTALLY_CROSS_TRIPLET}/prefix")
if(EXISTS "${BWTALLY_CROSS_PREFIX}/lib/libtiff.a")
  list(PREPEND CMAKE_FIND_ROOT_PATH "${BWTALLY_CROSS_PREFIX}")
  set(ENV{PKG_CONFIG_LIBDIR} "${BWTALLY_CROSS_PREFIX}/lib/pkgconfig:$ENV{PKG_CONFIG_LIBDIR}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# qemu-user's root for the target's loader and C library: Debian's multiarch ones where they
# are installed (libc6:arm64, libc6:armhf), else the cross toolchain's. Where both are, the
# loader must be the multiarch one: it finds the multiarch C library first, whose build the
# cross toolchain's loader does not match (a dynamically linked program that starts threads
# then hangs), and the multiarch libraries the programs link beside it.
set(BWTALLY_CROSS_ROOT /usr/${BWTALLY_CROSS_TRIPLET})
if(EXISTS /usr/lib/${BWTALLY_CROSS_TRIPLET}/libc.so.6)
  set(BWTALLY_CROSS_ROOT /)
endif()
find_program(BWTALLY_QEMU qemu-${BWTALLY_CROSS_PROCESSOR})
if(BWTALLY_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BWTALLY_QEMU} -L ${BWTALLY_CROSS_ROOT})
endif()
