# What the build gives clang-cl: configures the project for Windows with
# clang-cl and a user's /fp:fast (configuring only: there is no Windows SDK
# to link with here), then checks that a source file is compiled with MSVC's
# flags, that those flags undo /fp:fast, and that clang is told not to
# contract.
#   cmake -DCLANG_CL=... -DSOURCE_DIR=... -DGENERATOR=... -DWORK_DIR=...
#         -P clang_cl_flags.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}" -G "${GENERATOR}"
          -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_CXX_COMPILER=${CLANG_CL}
          -DCMAKE_CXX_COMPILER_WORKS=ON -DCMAKE_CXX_FLAGS=/fp:fast
          -DBUILD_TESTING=OFF -DSTUDY_BENCHMARKS=OFF
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configuring with clang-cl failed:\n${output}")
endif()

file(READ "${WORK_DIR}/compile_commands.json" commands)
string(JSON count LENGTH "${commands}")
math(EXPR last "${count} - 1")
set(command "")
foreach(index RANGE ${last})
  string(JSON file GET "${commands}" ${index} file)
  if(file MATCHES "methods/model_problem.cpp$")
    string(JSON command GET "${commands}" ${index} command)
  endif()
endforeach()
if(NOT command)
  message(FATAL_ERROR "no compile command for methods/model_problem.cpp")
endif()
message(STATUS "clang-cl compiles with: ${command}")
foreach(wanted "/fp:precise" "/clang:-ffp-contract=off" "/W4")
  string(FIND "${command}" "${wanted}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "clang-cl is not given ${wanted}")
  endif()
endforeach()
foreach(unwanted " -Wall" " -ffp-contract=off" " -fno-unsafe-math-optimizations")
  string(FIND "${command}" "${unwanted}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "clang-cl is given GCC's${unwanted}")
  endif()
endforeach()

# The same flags on a file that holds only the arithmetic guard, checked
# for syntax, with stand-ins for the two standard headers it includes.
separate_arguments(arguments UNIX_COMMAND "${command}")
list(FILTER arguments EXCLUDE REGEX "^(/Fo|/Fd|-c$|--$|.*model_problem\\.cpp$)")
# A path that starts with "/" is a file only after "--".
list(APPEND arguments /Zs /imsvc "${SOURCE_DIR}/tests/clang_cl_headers"
     -- "${SOURCE_DIR}/tests/arithmetic_guard_probe.cpp")
execute_process(COMMAND ${arguments} RESULT_VARIABLE status
  OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the build's flags do not undo /fp:fast:\n${output}")
endif()
list(INSERT arguments 1 "-###")
execute_process(COMMAND ${arguments} OUTPUT_VARIABLE output ERROR_VARIABLE output)
string(REGEX MATCHALL "-ffp-contract=[a-z]+" contractions "${output}")
list(GET contractions -1 final_contraction)
if(NOT final_contraction STREQUAL "-ffp-contract=off")
  message(FATAL_ERROR "clang-cl ends with ${final_contraction}:\n${output}")
endif()
message(STATUS "clang-cl: MSVC flags, /fp:fast undone, ${final_contraction}")
