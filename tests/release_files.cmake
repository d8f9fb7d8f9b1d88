# The files that name the release name the one in VERSION: CITATION.cff's
# version, the changelog's newest entry and the report's pyproject.toml;
# and the report's copy of the license, which pip's packages carry, is the
# project's.
#   cmake -DSOURCE_DIR=... -P release_files.cmake
cmake_minimum_required(VERSION 3.20)
file(STRINGS "${SOURCE_DIR}/VERSION" version LIMIT_COUNT 1)
file(STRINGS "${SOURCE_DIR}/CITATION.cff" cited REGEX "^version: ")
file(STRINGS "${SOURCE_DIR}/packaging/changelog" newest LIMIT_COUNT 1)
file(STRINGS "${SOURCE_DIR}/report/pyproject.toml" python_version REGEX "^version = ")
set(wrong "")
if(NOT cited STREQUAL "version: ${version}")
  string(APPEND wrong " CITATION.cff says '${cited}'.")
endif()
if(NOT newest MATCHES "^convergence-study \\(${version}\\) ")
  string(APPEND wrong " packaging/changelog begins '${newest}'.")
endif()
if(NOT python_version MATCHES "^version = \"${version}\"")
  string(APPEND wrong " report/pyproject.toml says '${python_version}'.")
endif()
file(SHA256 "${SOURCE_DIR}/LICENSE" license)
file(SHA256 "${SOURCE_DIR}/report/LICENSE" report_license)
if(NOT license STREQUAL report_license)
  string(APPEND wrong " report/LICENSE is not a copy of LICENSE.")
endif()
if(wrong)
  message(FATAL_ERROR "VERSION is ${version}.${wrong}")
endif()
message(STATUS "CITATION.cff, packaging/changelog and report/pyproject.toml name ${version}; "
               "report/LICENSE is LICENSE")
