# `cmake --install` leaves, under its prefix, a record of what it installed
# and a script that removes exactly that (share/convergence-study/). The
# build folder's install_manifest.txt cannot serve: every later install or
# package made from that folder writes it anew. Both are in the install
# component "uninstall", which packages leave out.
#
# study_install_record_begin() goes before the project's first install rule,
# study_install_record_end() after its last (rules run in the order given).
set(study_record_dir ${CMAKE_INSTALL_DATADIR}/convergence-study)

function(study_install_record_begin)
  # The folders that install may make, and which of them are there before.
  set(folders ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_DOCDIR}
              ${STUDY_REPORT_PACKAGE_DIR}/convergence_report
              ${CMAKE_INSTALL_MANDIR}/man1 ${study_record_dir})
  install(CODE "
    set(study_folders_before \"\")
    foreach(folder IN ITEMS ${folders})
      while(NOT folder STREQUAL \".\" AND NOT folder STREQUAL \"\")
        if(IS_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${folder}\")
          list(APPEND study_folders_before \"\${folder}\")
        endif()
        get_filename_component(folder \"\${folder}\" DIRECTORY)
      endwhile()
    endforeach()
    " COMPONENT uninstall)
endfunction()

function(study_install_record_end)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/uninstall.cmake
          DESTINATION ${study_record_dir} COMPONENT uninstall)
  install(CODE "
    set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    set(record \"\${root}/${study_record_dir}/install_manifest.txt\")
    set(lines \"\")
    set(made \"\")
    foreach(path IN LISTS CMAKE_INSTALL_MANIFEST_FILES ITEMS \"\${record}\")
      file(RELATIVE_PATH relative \"\${root}\" \"\${path}\")
      list(APPEND lines \"file \${relative}\")
      get_filename_component(folder \"\${relative}\" DIRECTORY)
      list(FIND study_folders_before \"\${folder}\" before)
      while(NOT folder STREQUAL \"\" AND before EQUAL -1)
        list(APPEND made \"\${folder}\")
        get_filename_component(folder \"\${folder}\" DIRECTORY)
        list(FIND study_folders_before \"\${folder}\" before)
      endwhile()
    endforeach()
    list(REMOVE_DUPLICATES lines)
    list(REMOVE_DUPLICATES made)
    # Deepest first, so that each is empty by the time it is removed.
    list(SORT made ORDER DESCENDING)
    foreach(folder IN LISTS made)
      list(APPEND lines \"folder \${folder}\")
    endforeach()
    list(JOIN lines \"\\n\" text)
    message(STATUS \"Installing: \${record}\")
    file(WRITE \"\${record}\" \"\${text}\\n\")
    " COMPONENT uninstall)
endfunction()
