# Cross-builds the study for 64-bit Windows with Debian's MinGW-w64 g++
# (package g++-mingw-w64-x86-64-posix):
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake
# Where Wine is installed (package wine64), ctest in that folder runs the
# tests' .exe files under it, in a Wine prefix of the build folder's own
# (or STUDY_WINE_PREFIX) that its ctest creates first and removes last.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_prefix x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_prefix}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_prefix}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_prefix}-windres)

# Libraries and packages come from the MinGW sysroot only, never from the
# host: a Linux GoogleTest or Google Benchmark cannot link into a .exe.
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(STUDY_WINE NAMES wine64 wine PATHS /usr/lib/wine)
if(NOT CMAKE_CROSSCOMPILING_EMULATOR AND STUDY_WINE)
  # The prefix, and the folder Wine keeps its server's socket in.
  if(NOT STUDY_WINE_PREFIX)
    set(STUDY_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
  endif()
  if(NOT STUDY_WINE_TEMP)
    set(STUDY_WINE_TEMP ${CMAKE_BINARY_DIR}/wine-temp)
  endif()
  # Quiet, and without the .NET and HTML engines a fresh prefix would ask
  # to install.
  set(STUDY_WINE_ENVIRONMENT WINEDEBUG=-all WINEPREFIX=${STUDY_WINE_PREFIX}
      TMPDIR=${STUDY_WINE_TEMP} "WINEDLLOVERRIDES=mscoree,mshtml=")
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env ${STUDY_WINE_ENVIRONMENT}
      ${STUDY_WINE})
endif()
