# Removes what `cmake --install` put under the prefix this script was
# installed into, as listed in install_manifest.txt beside it: each file,
# then each folder that install made, once empty. Nothing else is touched,
# whatever has since been installed or packaged from the same build folder.
#   cmake -P PREFIX/share/convergence-study/uninstall.cmake
cmake_minimum_required(VERSION 3.20)
get_filename_component(prefix "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
set(manifest "${CMAKE_CURRENT_LIST_DIR}/install_manifest.txt")
if(NOT EXISTS "${manifest}")
  message(FATAL_ERROR "no ${manifest}: nothing to uninstall")
endif()
file(STRINGS "${manifest}" entries)
foreach(entry IN LISTS entries)
  if(entry MATCHES "^file (.+)$")
    set(file "${prefix}/${CMAKE_MATCH_1}")
    if(EXISTS "${file}" OR IS_SYMLINK "${file}")
      file(REMOVE "${file}")
      message(STATUS "Removed ${file}")
    endif()
  endif()
endforeach()
# Folders are listed deepest first.
foreach(entry IN LISTS entries)
  if(entry MATCHES "^folder (.+)$")
    set(folder "${prefix}/${CMAKE_MATCH_1}")
    file(GLOB left LIST_DIRECTORIES true "${folder}/*" "${folder}/.*")
    if(IS_DIRECTORY "${folder}" AND NOT left)
      file(REMOVE_RECURSE "${folder}")
      message(STATUS "Removed ${folder}/")
    endif()
  endif()
endforeach()
