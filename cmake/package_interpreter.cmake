# Run by cpack on what it is about to package (CPACK_PRE_BUILD_SCRIPTS): a
# package is for other machines, so the report's command starts with the
# system's Python there, not with the one this build found (a virtual
# environment's, say). `cmake --install` keeps the one found.
file(GLOB_RECURSE commands LIST_DIRECTORIES false
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/convergence_report")
foreach(command IN LISTS commands)
  if(NOT IS_DIRECTORY "${command}")
    file(READ "${command}" text)
    string(REGEX REPLACE "^#![^\n]*" "#!/usr/bin/python3" text "${text}")
    file(WRITE "${command}" "${text}")
  endif()
endforeach()
