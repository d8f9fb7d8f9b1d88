# Linux on s390x, cross-built and emulated; see linux-cross.cmake.
set(STUDY_CROSS_ARCHITECTURE s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
