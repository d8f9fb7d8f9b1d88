# Starts a Wine server that stays up until wine_stop.cmake ends it, or until
# it has been idle for 30 s where that never runs (a run cut short), so that
# the tests run under Wine side by side without paying its start-up each,
# and creates the Wine prefix unless it is there already:
#   cmake -DWINE=... -DPREFIX=... -DTEMP=... -P wine_start.cmake
get_filename_component(wine_folder "${WINE}" DIRECTORY)
set(ENV{WINEPREFIX} "${PREFIX}")
set(ENV{TMPDIR} "${TEMP}")
set(ENV{WINEDEBUG} -all)
set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=")
file(MAKE_DIRECTORY "${TEMP}")
# Files, not pipes: the server outlives this script and must not hold
# ctest's output open.
execute_process(COMMAND "${wine_folder}/wineserver" -p30
  OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
if(NOT EXISTS "${PREFIX}/system.reg")
  execute_process(COMMAND "${WINE}" wineboot --init RESULT_VARIABLE status
    OUTPUT_FILE "${TEMP}/wineboot.log" ERROR_FILE "${TEMP}/wineboot.log")
  if(NOT status EQUAL 0)
    file(READ "${TEMP}/wineboot.log" log)
    message(FATAL_ERROR "wineboot --init failed in ${PREFIX}: ${status}\n${log}")
  endif()
endif()
