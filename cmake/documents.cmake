# What is installed beside the programs: on Linux the README, the license,
# Debian's copyright file and changelog, and the manual pages; on Windows a
# README of its own and the license, with CR LF line breaks for Notepad.
set(study_documents ${PROJECT_BINARY_DIR}/documents)
# Drafts, compared with what documents/ holds so that an unchanged file keeps
# its time: kept apart, so that documents/ holds only what is installed.
set(study_document_drafts ${PROJECT_BINARY_DIR}/CMakeFiles/study_document_drafts)
set(STUDY_PACKAGE_MAINTAINER
  "convergence_study developers <convergence-study@example.org>" CACHE STRING
  "Maintainer of the packages, as \"Name <address>\": a placeholder; set yours when publishing")
file(MAKE_DIRECTORY ${study_documents} ${study_document_drafts})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/packaging/README-windows.txt
  ${PROJECT_SOURCE_DIR}/packaging/changelog)

# The changelog, signed by the packages' maintainer.
file(READ ${PROJECT_SOURCE_DIR}/packaging/changelog changelog)
string(REGEX REPLACE "\n -- [^\n]*>  " "\n -- ${STUDY_PACKAGE_MAINTAINER}  "
  changelog "${changelog}")
file(WRITE ${study_document_drafts}/changelog "${changelog}")
configure_file(${study_document_drafts}/changelog ${study_documents}/changelog COPYONLY)

# The date of the newest changelog entry, as seconds since 1970: the time
# the packages give their files where SOURCE_DATE_EPOCH is not set, so that
# the same sources give the same packages (cmake/packages.cmake).
if(changelog MATCHES "\n -- [^\n]*>  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ([0-9]+):([0-9]+):([0-9]+) \\+0000")
  set(day ${CMAKE_MATCH_1})
  set(year ${CMAKE_MATCH_3})
  set(study_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(FIND study_months ${CMAKE_MATCH_2} month)
  math(EXPR seconds_of_day "${CMAKE_MATCH_4} * 3600 + ${CMAKE_MATCH_5} * 60 + ${CMAKE_MATCH_6}")
  # Days from 1970-01-01 to the date (Howard Hinnant's days_from_civil).
  math(EXPR month "${month} + 1")
  if(month LESS_EQUAL 2)
    math(EXPR year "${year} - 1")
  endif()
  math(EXPR era "${year} / 400")
  math(EXPR year_of_era "${year} - ${era} * 400")
  if(month GREATER 2)
    math(EXPR shifted_month "${month} - 3")
  else()
    math(EXPR shifted_month "${month} + 9")
  endif()
  math(EXPR day_of_year "(153 * ${shifted_month} + 2) / 5 + ${day} - 1")
  math(EXPR day_of_era
    "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
  math(EXPR STUDY_RELEASE_EPOCH
    "(${era} * 146097 + ${day_of_era} - 719468) * 86400 + ${seconds_of_day}")
else()
  message(FATAL_ERROR "packaging/changelog: its newest entry's signature has no "
                      "date of the form 'Tue, 15 Dec 2026 12:00:00 +0000'")
endif()

if(WIN32)
  foreach(document LICENSE packaging/README-windows.txt)
    file(READ ${PROJECT_SOURCE_DIR}/${document} text)
    string(CONFIGURE "${text}" text @ONLY)
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    get_filename_component(name ${document} NAME_WE)
    string(REPLACE "-windows" "" name ${name})
    file(WRITE ${study_documents}/${name}.txt "${text}")
    study_install(FILES ${study_documents}/${name}.txt DESTINATION .)
  endforeach()
  return()
endif()

# The README with what its links name, so that they resolve where it is
# installed.
study_install(FILES README.md LICENSE CITATION.cff DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(GLOB study_docs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
study_install(FILES ${study_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
study_install(FILES report/example.png report/example.ipynb DESTINATION ${CMAKE_INSTALL_DOCDIR}/report)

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
study_install(FILES ${study_documents}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The manual pages carry the project's version.
set(study_manual_pages "")
foreach(page convergence_study.1 convergence_report.1)
  configure_file(${PROJECT_SOURCE_DIR}/man/${page}.in ${study_documents}/${page} @ONLY)
  list(APPEND study_manual_pages ${study_documents}/${page})
endforeach()
# Debian wants the changelog and the manual pages compressed with gzip -9n
# (no name, no date, so the same files give the same bytes). Made here, as
# the build is configured, so that an install right after building only the
# study has them.
find_program(STUDY_GZIP gzip)
set(study_compressed_documents "")
foreach(source IN LISTS study_manual_pages ITEMS ${study_documents}/changelog)
  get_filename_component(name ${source} NAME)
  if(STUDY_GZIP)
    execute_process(COMMAND ${STUDY_GZIP} -9n -c ${source}
      OUTPUT_FILE ${study_document_drafts}/${name}.gz RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "gzip -9n ${source} failed: ${status}")
    endif()
    configure_file(${study_document_drafts}/${name}.gz ${study_documents}/${name}.gz COPYONLY)
    list(APPEND study_compressed_documents ${study_documents}/${name}.gz)
  else()
    list(APPEND study_compressed_documents ${source})
  endif()
endforeach()
if(NOT STUDY_GZIP)
  message(STATUS "gzip not found: the changelog and manual pages are "
                 "installed uncompressed")
endif()
list(POP_BACK study_compressed_documents changelog_file)
study_install(FILES ${changelog_file} DESTINATION ${CMAKE_INSTALL_DOCDIR})
study_install(FILES ${study_compressed_documents} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
