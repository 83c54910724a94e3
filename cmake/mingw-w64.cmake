# Cross-compiling bwtally.exe for Windows with Debian's mingw-w64 (POSIX threads variant),
# for the processor BWTALLY_MINGW_PROCESSOR names: x86_64 (the default) or i686. When Wine
# is installed, ctest runs what it builds under it; building needs no Wine.
if(NOT BWTALLY_MINGW_PROCESSOR)
  set(BWTALLY_MINGW_PROCESSOR x86_64)
endif()
# try_compile reads this file again, in a project of its own: pass the choice on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BWTALLY_MINGW_PROCESSOR)

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${BWTALLY_MINGW_PROCESSOR})

set(MINGW_TRIPLET ${BWTALLY_MINGW_PROCESSOR}-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's wine starts 32-bit and 64-bit programs alike (32-bit ones need wine32).
find_program(WINE_PROGRAM NAMES wine wine64)
if(WINE_PROGRAM)
  # Through wine-retry.sh, which retries Wine's rare start-up failures and nothing else.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-retry.sh ${WINE_PROGRAM})
endif()
