# Runs the study once in a fresh FOLDER, for the tests that read a complete
# run's tables:
#   cmake -DPROGRAM=... -DFOLDER=... -P make_tables.cmake
file(REMOVE_RECURSE "${FOLDER}")
file(MAKE_DIRECTORY "${FOLDER}")
execute_process(COMMAND "${PROGRAM}" WORKING_DIRECTORY "${FOLDER}"
  RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the study ended with ${status} in ${FOLDER}")
endif()
foreach(table RK4.txt HEUN.txt)
  if(NOT EXISTS "${FOLDER}/${table}")
    message(FATAL_ERROR "the study left no ${table} in ${FOLDER}")
  endif()
endforeach()
