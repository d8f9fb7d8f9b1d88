# Runs the study through EMULATOR (a command line, as one string) in a fresh
# FOLDER and compares its tables and console, byte for byte, with those in
# EXPECTED (RK4.txt, HEUN.txt, console.txt); nothing else may be left:
#   cmake -DEMULATOR=... -DPROGRAM=... -DFOLDER=... -DEXPECTED=... -P compare_run.cmake
separate_arguments(emulator UNIX_COMMAND "${EMULATOR}")
file(REMOVE_RECURSE "${FOLDER}")
file(MAKE_DIRECTORY "${FOLDER}")
execute_process(COMMAND ${emulator} "${PROGRAM}" WORKING_DIRECTORY "${FOLDER}"
  RESULT_VARIABLE status OUTPUT_FILE "${FOLDER}.console"
  ERROR_VARIABLE errors)
if(NOT status EQUAL 0 OR errors)
  message(FATAL_ERROR "the study ended with '${status}' and wrote to standard "
                      "error: '${errors}'")
endif()

set(differences "")
foreach(table RK4.txt HEUN.txt)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files
    "${FOLDER}/${table}" "${EXPECTED}/${table}" RESULT_VARIABLE differ)
  if(differ)
    list(APPEND differences "${table}")
  endif()
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files
  "${FOLDER}.console" "${EXPECTED}/console.txt" RESULT_VARIABLE differ)
if(differ)
  list(APPEND differences "the console")
endif()
file(GLOB left RELATIVE "${FOLDER}" "${FOLDER}/*")
list(SORT left)
if(NOT left STREQUAL "HEUN.txt;RK4.txt")
  list(APPEND differences "the files left (${left})")
endif()
if(differences)
  message(FATAL_ERROR "differs from ${EXPECTED}: ${differences}")
endif()
message(STATUS "RK4.txt, HEUN.txt and the console equal ${EXPECTED}'s")
file(REMOVE_RECURSE "${FOLDER}" "${FOLDER}.console")
