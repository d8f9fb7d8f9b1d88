# A manual page that has not drifted from its program: every option that
# PROGRAM --help lists appears in PAGE (roff, where a hyphen is written
# \-), and the page names the version that PROGRAM --version prints:
#   cmake "-DPROGRAM=..." -DPAGE=... -P manual_page.cmake
# PROGRAM is a command line, as one string (an interpreter and a script).
cmake_minimum_required(VERSION 3.20)
separate_arguments(program UNIX_COMMAND "${PROGRAM}")
execute_process(COMMAND ${program} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT help)
  message(FATAL_ERROR "${PROGRAM} --help ended with ${status}")
endif()
execute_process(COMMAND ${program} --version OUTPUT_VARIABLE version
  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT version)
  message(FATAL_ERROR "${PROGRAM} --version ended with ${status}")
endif()
file(READ "${PAGE}" page)
string(REPLACE "\\-" "-" page "${page}")
string(REGEX REPLACE "\\\\f[BIRP]" "" page "${page}") # font changes

# Options as --help lists them: "-h, --help", "-o PICTURE, --output PICTURE".
# Brackets ("[-h]") would split a CMake list oddly: spaces instead.
string(REGEX REPLACE "[][]" " " help "${help}")
string(REGEX MATCHALL "(^|[\n ,])--?[a-zA-Z][a-zA-Z-]*" options "${help}")
list(TRANSFORM options REPLACE "^[\n ,]" "")
list(REMOVE_DUPLICATES options)
list(LENGTH options count)
if(count LESS 2)
  message(FATAL_ERROR "found only '${options}' in ${PROGRAM} --help: nothing to compare")
endif()
set(missing "")
foreach(option IN LISTS options)
  string(REGEX MATCH "(^|[^a-zA-Z-])${option}([^a-zA-Z-]|$)" found "${page}")
  if(NOT found)
    list(APPEND missing "${option}")
  endif()
endforeach()
string(REGEX MATCH " ([^ ]+)$" name_and_version "${version}")
set(version_number "${CMAKE_MATCH_1}")
if(NOT page MATCHES "(^|\n)\\.TH [^\n]*\"convergence_study ${version_number}\"")
  list(APPEND missing "version ${version_number} in .TH")
endif()
if(missing)
  message(FATAL_ERROR "${PAGE} lacks what ${PROGRAM} --help and --version say: ${missing}")
endif()
message(STATUS "${PAGE}: all of ${options} and version ${version_number}")
