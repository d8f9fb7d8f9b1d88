# Linux on arm64, cross-built and emulated; see linux-cross.cmake.
set(STUDY_CROSS_ARCHITECTURE arm64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
