# Linux on riscv64, cross-built and emulated; see linux-cross.cmake.
set(STUDY_CROSS_ARCHITECTURE riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
