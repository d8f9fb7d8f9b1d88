# Sets up the Wine prefix that a cross-build's tests run in, and waits until
# Wine has finished with it, so that no test starts in a prefix half made.
#   cmake -DWINE=... -DPREFIX=... -P wine_prefix.cmake
get_filename_component(wine_folder "${WINE}" DIRECTORY)
set(ENV{WINEPREFIX} "${PREFIX}")
set(ENV{WINEDEBUG} -all)
execute_process(COMMAND "${WINE}" wineboot --init RESULT_VARIABLE status
  OUTPUT_QUIET ERROR_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "wineboot --init failed in ${PREFIX}: ${status}")
endif()
execute_process(COMMAND "${wine_folder}/wineserver" -w)
