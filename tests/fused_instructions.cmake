# Fails where PROGRAM holds a fused multiply-add: disassembles it with
# OBJDUMP into LISTING and looks for the mnemonics FUSED (an extended regular
# expression) matches, naming each function that holds one:
#   cmake -DOBJDUMP=... -DPROGRAM=... -DFUSED=... -DLISTING=... -P fused_instructions.cmake
cmake_minimum_required(VERSION 3.20)
execute_process(COMMAND "${OBJDUMP}" -d --no-show-raw-insn "${PROGRAM}"
  OUTPUT_FILE "${LISTING}" RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -d ${PROGRAM} failed: ${errors}")
endif()

# Function headers ("0000000000401136 <name>:") and instructions
# ("  401136:<TAB>mnemonic operands"); a statically linked program has
# hundreds of thousands of lines, so only these are looked at.
set(header "^[0-9a-f]+ <.*>:$")
set(fused_line "^ *[0-9a-f]+:\t(${FUSED})([ \t]|$)")
file(STRINGS "${LISTING}" headers REGEX "${header}")
file(STRINGS "${LISTING}" fused_lines REGEX "${fused_line}")

# A listing without the step functions would prove nothing.
foreach(step _Z8rk4_stepddd _Z9heun_stepddd)
  if(NOT headers MATCHES "<${step}>:")
    list(LENGTH headers count)
    message(FATAL_ERROR "${step} not found in ${PROGRAM}'s disassembly "
                        "(${count} functions): nothing was checked")
  endif()
endforeach()
if(fused_lines)
  # Which functions hold them, for the message.
  file(STRINGS "${LISTING}" lines REGEX "${header}|${fused_line}")
  set(function "")
  set(fused_found "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-f]+ <(.*)>:$")
      set(function "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^ *[0-9a-f]+:\t([^ \t]+)")
      list(APPEND fused_found "${CMAKE_MATCH_1} in ${function}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES fused_found)
  string(REPLACE ";" "\n  " fused_found "${fused_found}")
  message(FATAL_ERROR "fused multiply-add instructions in ${PROGRAM}:\n  "
    "${fused_found}\nA fused multiply-add rounds once where the study's "
    "arithmetic rounds twice; the build must compile and link every file "
    "with -ffp-contract=off.")
endif()
list(LENGTH headers count)
message(STATUS "${count} functions, no fused multiply-add (${FUSED})")
