# Builds the report's wheel, convergence_report-VERSION-py3-none-any.whl,
# into OUTPUT with PYTHON's setuptools (and wheel), offline: from a copy of
# the package's sources, so that the build writes nothing into the source
# tree. Its files are dated EPOCH (the newest changelog entry's time), as
# the other packages' are, unless SOURCE_DATE_EPOCH says otherwise.
#   cmake -DPYTHON=python3 -DSOURCE=report -DOUTPUT=folder -DEPOCH=seconds -P wheel.cmake
cmake_minimum_required(VERSION 3.20)
if(EPOCH AND ("$ENV{SOURCE_DATE_EPOCH}" STREQUAL ""))
  set(ENV{SOURCE_DATE_EPOCH} "${EPOCH}")
endif()
set(copy "${OUTPUT}/wheel-source")
file(REMOVE_RECURSE "${copy}")
file(COPY "${SOURCE}/pyproject.toml" "${SOURCE}/LICENSE" "${SOURCE}/convergence_report"
  DESTINATION "${copy}"
  PATTERN __pycache__ EXCLUDE)
execute_process(
  COMMAND "${PYTHON}" -c
    "import sys; from setuptools import build_meta; print(build_meta.build_wheel(sys.argv[1]))"
    "${OUTPUT}"
  WORKING_DIRECTORY "${copy}" RESULT_VARIABLE status OUTPUT_VARIABLE output
  ERROR_VARIABLE errors)
file(REMOVE_RECURSE "${copy}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PYTHON} could not build the wheel (it needs setuptools and wheel; "
                      "Debian: python3-setuptools python3-wheel):\n${errors}")
endif()
# Its name is the last line; setuptools tells what it does before.
string(REGEX REPLACE ".*\n([^\n]+)\n?$" "\\1" wheel "\n${output}")
message(STATUS "Wheel: ${OUTPUT}/${wheel}")
