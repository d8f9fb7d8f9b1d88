# Ends the Wine server that wine_start.cmake started and removes the Wine
# prefix and the server's folder, whether the tests passed or not:
#   cmake -DWINE=... -DPREFIX=... -DTEMP=... -P wine_stop.cmake
get_filename_component(wine_folder "${WINE}" DIRECTORY)
set(ENV{WINEPREFIX} "${PREFIX}")
set(ENV{TMPDIR} "${TEMP}")
execute_process(COMMAND "${wine_folder}/wineserver" -k
  OUTPUT_QUIET ERROR_QUIET)
execute_process(COMMAND "${wine_folder}/wineserver" -w
  OUTPUT_QUIET ERROR_QUIET)
file(REMOVE_RECURSE "${PREFIX}" "${TEMP}")
