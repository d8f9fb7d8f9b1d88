# Run at install time, before anything is installed: sets
# study_report_package_dir, the folder under the install prefix for the
# report's Python package, and study_report_launcher, the command to
# install, which names that folder relative to its own.
#
# Given: study_report_package_dir_setting (STUDY_REPORT_PACKAGE_DIR, or
# empty), study_report_python (the build's Python, or empty),
# study_report_bindir, study_report_launcher_source (the launcher with its
# interpreter line, PACKAGE_FOLDER still None) and study_report_launchers (a
# folder of the build's for the installed launchers).
#
# Unless the setting names one, the folder is the one the build's Python
# searches for the prefix: for Debian's, /usr/local/lib/python3.X/
# dist-packages under /usr/local and /usr/lib/python3/dist-packages under
# /usr (and so in the .deb); for a virtual environment's, its site-packages.
# Elsewhere it is lib/python3/dist-packages, and the install says which
# folder to add to PYTHONPATH to import the package (the command finds it
# without).
set(study_report_package_dir "${study_report_package_dir_setting}")
set(known_python FALSE)  # a Python of its own, not "/usr/bin/env python3"
if(study_report_python AND NOT study_report_python MATCHES "^/usr/bin/env ")
  set(known_python TRUE)
endif()
if(NOT study_report_package_dir)
  set(study_report_package_dir lib/python3/dist-packages)
  set(searched "")
  if(known_python)
    execute_process(COMMAND "${study_report_python}" -c "
import os, re, sys
prefix = os.path.realpath(sys.argv[1])
for folder in sys.path:
    relative = os.path.relpath(os.path.realpath(folder or '.'), prefix).replace(os.sep, '/')
    if re.fullmatch(r'lib[^/]*/python[^/]*/(dist|site)-packages', relative):
        print(relative)
        break
" "${CMAKE_INSTALL_PREFIX}"
      OUTPUT_VARIABLE searched OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE status ERROR_QUIET)
    if(NOT status EQUAL 0)
      set(searched "")
    endif()
  endif()
  if(searched)
    set(study_report_package_dir "${searched}")
  elseif(known_python)
    message(STATUS "The report's Python package goes to "
      "${CMAKE_INSTALL_PREFIX}/${study_report_package_dir}, which "
      "${study_report_python} does not search: to import convergence_report, add "
      "that folder to PYTHONPATH")
  endif()
endif()

if(NOT study_report_launcher_source)  # Windows: the launcher sits in the package's folder
  return()
endif()
file(RELATIVE_PATH package_from_launcher "/${study_report_bindir}"
  "/${study_report_package_dir}")
if(package_from_launcher STREQUAL "")
  set(package_from_launcher .)
endif()
# One launcher for each folder it may name, each written whole under a
# temporary name and renamed into place: installs that run at once from the
# same build folder (to different prefixes) never read one half-written, or
# one of another's.
file(READ "${study_report_launcher_source}" text)
string(REGEX REPLACE "\nPACKAGE_FOLDER = None\n"
  "\nPACKAGE_FOLDER = \"${package_from_launcher}\"\n" text "${text}")
string(MD5 variant "${package_from_launcher}")
set(study_report_launcher "${study_report_launchers}/${variant}/convergence_report")
string(RANDOM LENGTH 12 suffix)
file(WRITE "${study_report_launcher}.${suffix}" "${text}")
file(RENAME "${study_report_launcher}.${suffix}" "${study_report_launcher}")
