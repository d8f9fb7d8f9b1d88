# The uninstall target: runs the uninstall that `cmake --install` left
# under the build's prefix, or says in one line that nothing is installed
# there.
#   cmake -DSCRIPT=PREFIX/share/convergence-study/uninstall.cmake -P uninstall_prefix.cmake
cmake_minimum_required(VERSION 3.20)
if(NOT EXISTS "${SCRIPT}")
  message(STATUS "Nothing to uninstall: convergence_study is not installed there (no ${SCRIPT})")
  return()
endif()
include("${SCRIPT}")
