# Cross-compiling for another Linux processor with Debian's cross toolchain for the GNU
# triplet BWTALLY_CROSS_TRIPLET (aarch64-linux-gnu, arm-linux-gnueabihf, s390x-linux-gnu:
# apt-get install crossbuild-essential-arm64, -armhf, -s390x). ctest runs what it builds
# under qemu-user, with the target's C library from the cross toolchain.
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

set(CMAKE_FIND_ROOT_PATH /usr/${BWTALLY_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(BWTALLY_QEMU qemu-${BWTALLY_CROSS_PROCESSOR})
if(BWTALLY_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BWTALLY_QEMU} -L /usr/${BWTALLY_CROSS_TRIPLET})
endif()
