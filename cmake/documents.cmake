# What is installed beside the programs: on Linux the README, the license,
# Debian's copyright file and changelog, and the manual pages; on Windows a
# README of its own and the license, with CR LF line breaks for Notepad.
set(study_documents ${PROJECT_BINARY_DIR}/documents)
file(MAKE_DIRECTORY ${study_documents})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/packaging/README-windows.txt
  ${PROJECT_SOURCE_DIR}/packaging/changelog)

if(WIN32)
  foreach(document LICENSE packaging/README-windows.txt)
    file(READ ${PROJECT_SOURCE_DIR}/${document} text)
    string(CONFIGURE "${text}" text @ONLY)
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    get_filename_component(name ${document} NAME_WE)
    string(REPLACE "-windows" "" name ${name})
    file(WRITE ${study_documents}/${name}.txt "${text}")
    install(FILES ${study_documents}/${name}.txt DESTINATION .)
  endforeach()
  return()
endif()

install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Debian's machine-readable copyright file, with the license's text.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
string(REGEX REPLACE "^MIT License\n\nCopyright \\(c\\) ([^\n]*)\n\n" "" terms "${license}")
set(holder "${CMAKE_MATCH_1}")
string(STRIP "${terms}" terms)
string(REPLACE "\n\n" "\n.\n" terms "${terms}")
string(REPLACE "\n" "\n " terms "${terms}")
file(WRITE ${study_documents}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: convergence_study

Files: *
Copyright: ${holder}
License: Expat
 ${terms}
")
install(FILES ${study_documents}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The manual pages carry the project's version.
set(study_manual_pages "")
foreach(page convergence_study.1 convergence_report.1)
  configure_file(${PROJECT_SOURCE_DIR}/man/${page}.in ${study_documents}/${page} @ONLY)
  list(APPEND study_manual_pages ${study_documents}/${page})
endforeach()

# Debian wants the changelog and the manual pages compressed with gzip -9n
# (no name, no date, so the same files give the same bytes).
find_program(STUDY_GZIP gzip)
if(STUDY_GZIP)
  set(compressed "")
  foreach(source IN LISTS study_manual_pages ITEMS ${PROJECT_SOURCE_DIR}/packaging/changelog)
    get_filename_component(name ${source} NAME)
    add_custom_command(OUTPUT ${study_documents}/${name}.gz
      COMMAND ${STUDY_GZIP} -9n -c ${source} > ${study_documents}/${name}.gz
      DEPENDS ${source} VERBATIM)
    list(APPEND compressed ${study_documents}/${name}.gz)
  endforeach()
  add_custom_target(documents ALL DEPENDS ${compressed})
  install(FILES ${study_documents}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${study_documents}/convergence_study.1.gz
                ${study_documents}/convergence_report.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "gzip not found: the changelog and manual pages are "
                 "installed uncompressed")
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${study_manual_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
