# Linux on ppc64le, cross-built and emulated; see linux-cross.cmake.
set(STUDY_CROSS_ARCHITECTURE ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
