# Packages of what `cmake --install` installs, made with cpack in the build
# folder: `cpack -G DEB` or `cpack -G TGZ` natively, `cpack -G ZIP` in the
# Windows cross-build. Programs are stripped in every package.
set(CPACK_PACKAGE_NAME convergence-study)
set(CPACK_PACKAGE_VENDOR "convergence_study developers")
set(CPACK_PACKAGE_CONTACT "convergence_study developers <convergence-study@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "convergence_study runs classical fourth-order Runge-Kutta and Heun's method on y' = 4 e^(0.8 x) - 0.5 y, y(0) = 2, for n = 1, 2, 3, ... steps and writes each method's error table; convergence_report reads the tables, prints the observed orders and draws them.")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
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
include(CPack)
