# The files that name the release name the one in VERSION: CITATION.cff's
# version and the changelog's newest entry.
#   cmake -DSOURCE_DIR=... -P release_files.cmake
cmake_minimum_required(VERSION 3.20)
file(STRINGS "${SOURCE_DIR}/VERSION" version LIMIT_COUNT 1)
file(STRINGS "${SOURCE_DIR}/CITATION.cff" cited REGEX "^version: ")
file(STRINGS "${SOURCE_DIR}/packaging/changelog" newest LIMIT_COUNT 1)
set(wrong "")
if(NOT cited STREQUAL "version: ${version}")
  string(APPEND wrong " CITATION.cff says '${cited}'.")
endif()
if(NOT newest MATCHES "^convergence-study \\(${version}\\) ")
  string(APPEND wrong " packaging/changelog begins '${newest}'.")
endif()
if(wrong)
  message(FATAL_ERROR "VERSION is ${version}.${wrong}")
endif()
message(STATUS "CITATION.cff and packaging/changelog name ${version}")
