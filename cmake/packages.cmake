# Packages of what `cmake --install` installs, made with cpack in the build
# folder: `cpack -G DEB` or `cpack -G TGZ` natively, `cpack -G ZIP` in the
# Windows cross-build. Programs are stripped in every package.
# STUDY_PACKAGE_MAINTAINER: set in cmake/documents.cmake, which signs the
# changelog with it.
set(CPACK_PACKAGE_NAME convergence-study)
set(CPACK_PACKAGE_VENDOR "The convergence_study developers")
set(CPACK_PACKAGE_CONTACT "${STUDY_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Debian's extended description: lines of at most 80 characters.
set(CPACK_PACKAGE_DESCRIPTION
"convergence_study integrates y' = 4 e^(0.8 x) - 0.5 y, y(0) = 2 with
n = 1, 2, 3, ... equal steps of classical fourth-order Runge-Kutta and of
Heun's method, and writes each method's error at x = 4 as a table. Its
IEEE 754 double arithmetic is rounded in a fixed order, so the tables are
the same, digit for digit, with any compiler, flags and processor.
convergence_report reads the tables, prints each method's observed order
of convergence and the work it needs, and draws the errors.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
# The default install component only: the uninstall record is for
# `cmake --install`, never for a package, whose files its package manager
# removes.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};Unspecified;/")
# The same sources give the same packages; the report's command starts with
# /usr/bin/python3 in them.
configure_file(${CMAKE_CURRENT_LIST_DIR}/package_scripts.cmake.in
  ${PROJECT_BINARY_DIR}/package_scripts.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/package_scripts.cmake)
if(NOT WIN32)
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package_interpreter.cmake)
endif()
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_GENERATOR TGZ)
endif()

# Debian's names: lower case, a hyphen for the underscore, the architecture
# dpkg reports; the report's interpreter and modules are its dependencies.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, python3-numpy, python3-matplotlib")
# The report's package is byte-compiled on install and its bytecode removed
# before removal, as Debian's Python packages do.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${PROJECT_SOURCE_DIR}/packaging/postinst;${PROJECT_SOURCE_DIR}/packaging/prerm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
