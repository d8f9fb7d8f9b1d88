# `cmake --install` leaves, under its prefix, a record of what it installed
# and a script that removes exactly that (share/convergence-study/). The
# build folder's install_manifest.txt cannot serve: every later install or
# package made from that folder writes it anew. Both are in the install
# component "uninstall", which packages leave out.
#
# The record is written twice: first, before anything else is installed,
# with every file the install is about to put there, so that an install
# that fails part-way leaves a record (and the script) that removes what it
# did put there; then, once all is in place, with what was installed.
#
# study_install_record_begin() goes before the project's first install rule,
# study_install_record_end() after its last (rules run in the order given);
# every rule in between is made with study_install(), which notes its files.
set(study_record_dir ${CMAKE_INSTALL_DATADIR}/convergence-study)
set(study_expected_record ${PROJECT_BINARY_DIR}/install_expected.cmake)

# install(FILES|PROGRAMS ... DESTINATION folder), its files noted; for a
# target, the file it installs is given as FILE_NAME.
function(study_install kind)
  cmake_parse_arguments(PARSE_ARGV 1 rule "" "DESTINATION;FILE_NAME" "")
  if(kind STREQUAL "TARGETS")
    set(names ${rule_FILE_NAME})
  else()
    set(names ${rule_UNPARSED_ARGUMENTS})
  endif()
  foreach(file IN LISTS names)
    get_filename_component(name "${file}" NAME)
    set_property(GLOBAL APPEND PROPERTY STUDY_EXPECTED_FILES "${rule_DESTINATION}/${name}")
  endforeach()
  install(${kind} ${rule_UNPARSED_ARGUMENTS} DESTINATION ${rule_DESTINATION})
endfunction()

function(study_install_record_begin)
  # The folders that install may make, and which of them are there before.
  set(folders ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_DOCDIR}
              ${CMAKE_INSTALL_DOCDIR}/docs ${CMAKE_INSTALL_DOCDIR}/report
              ${study_report_package_dir}/convergence_report
              ${CMAKE_INSTALL_MANDIR}/man1 ${study_record_dir})
  install(CODE "
    # The prefix itself, where this install makes it, goes with the rest.
    set(study_prefix_made TRUE)
    if(IS_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
      set(study_prefix_made FALSE)
    endif()
    set(study_folders_before \"\")
    foreach(folder IN ITEMS ${folders})
      while(NOT folder STREQUAL \".\" AND NOT folder STREQUAL \"\")
        if(IS_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${folder}\")
          list(APPEND study_folders_before \"\${folder}\")
        endif()
        get_filename_component(folder \"\${folder}\" DIRECTORY)
      endwhile()
    endforeach()
    set(study_record_dir \"${study_record_dir}\")
    include(\"${study_expected_record}\")
    set(study_record_files \"\")
    foreach(file IN LISTS study_expected_files)
      list(APPEND study_record_files \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${file}\")
    endforeach()
    include(\"${PROJECT_SOURCE_DIR}/cmake/install_record_write.cmake\")
    " COMPONENT uninstall)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/uninstall.cmake
          DESTINATION ${study_record_dir} COMPONENT uninstall)
endfunction()

function(study_install_record_end)
  get_property(expected GLOBAL PROPERTY STUDY_EXPECTED_FILES)
  list(APPEND expected ${study_record_dir}/uninstall.cmake)
  file(GENERATE OUTPUT ${study_expected_record}
    CONTENT "set(study_expected_files \"${expected}\")\n")
  # The installed files' list names them without DESTDIR.
  install(CODE "
    set(study_record_dir \"${study_record_dir}\")
    set(study_record_files \"\${CMAKE_INSTALL_MANIFEST_FILES}\")
    list(TRANSFORM study_record_files PREPEND \"\$ENV{DESTDIR}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/install_record_write.cmake\")
    " COMPONENT uninstall)
endfunction()
