# Cross-builds the study for Linux on another processor with Debian's cross
# compiler, and runs its tests under qemu-user where that is installed.
# Included by the toolchain files linux-ARCH.cmake, which set
# STUDY_CROSS_ARCHITECTURE first:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/linux-arm64.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../architectures.cmake)
study_architecture(${STUDY_CROSS_ARCHITECTURE} study_triple study_processor
                   study_qemu)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${study_processor})
set(CMAKE_C_COMPILER ${study_triple}-gcc)
set(CMAKE_CXX_COMPILER ${study_triple}-g++)

# Libraries and packages come from the target's sysroot only, never from the
# host's: a host GoogleTest cannot link into the target's programs.
set(CMAKE_FIND_ROOT_PATH /usr/${study_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs the test programs through the emulator, which finds the
# target's dynamic loader and libraries under -L.
find_program(STUDY_QEMU ${study_qemu})
if(NOT CMAKE_CROSSCOMPILING_EMULATOR AND STUDY_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${STUDY_QEMU} -L /usr/${study_triple})
endif()
