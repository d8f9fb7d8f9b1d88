#!/usr/bin/env bash
# The Windows build of this checkout, cross-built with MinGW-w64 together
# with its GoogleTest suites, which its own ctest runs under Wine; its ZIP
# package, whose stripped .exe is run against what the native build writes
# in the same run (the same bytes, with every line break as CR LF), over
# older tables; and the .exe with a directory in the way, and interrupted by
# Ctrl-C. One Wine server and prefix serve it all: made while
# the cross-build compiles, and removed when the test ends, passing or
# failing, with everything else it made outside its build folder.
# With WHAT "program" it builds the program alone and leaves out the
# suites, which take the most time to build.
# Usage: windows_test.sh SOURCE_DIR CMAKE CTEST NATIVE_PROGRAM WINE WORK_DIR CPACK [suites|program]
set -u
source_dir=$1
cmake=$2
ctest=$3
native=$4
wine=$5
work=$6
cpack=$7
what=${8:-suites}
export LC_ALL=C
# shellcheck source=check.sh
source "$(dirname "$0")/check.sh"

build=$work/build
prefix=$work/wine-prefix
wineserver=$(dirname "$wine")/wineserver
rm -rf "$work"
mkdir -p "$work/wine-temp"
# Wine keeps its server's folder under TMPDIR. Quiet, and without the .NET
# and HTML engines a fresh prefix would ask to install.
export TMPDIR=$work/wine-temp WINEDEBUG=-all WINEPREFIX=$prefix WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  "$wineserver" -k 2>/dev/null
  "$wineserver" -w 2>/dev/null
  rm -rf "$prefix" "$work/wine-temp"
}
trap cleanup EXIT

# The prefix is made beside the build, on one server that stays up for
# every Wine process of this test, and ends itself once idle for 30 s, even
# where this script is cut short before its cleanup.
"$wineserver" -p30 >/dev/null 2>&1
"$wine" wineboot --init >"$work/wineboot.log" 2>&1 &
wineboot=$!

# Ninja, where it is there, builds in parallel with less overhead than make.
generator=()
if [ -z "${CMAKE_GENERATOR:-}" ] && command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi
targets=()
if [ "$what" = program ]; then
  targets=(--target convergence_study)
fi
if ! { "$cmake" -S "$source_dir" -B "$build" "${generator[@]}" -DSTUDY_BENCHMARKS=OFF \
         -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/toolchains/mingw-w64-x86_64.cmake" \
         -DSTUDY_WINE_PREFIX="$prefix" -DSTUDY_WINE_TEMP="$TMPDIR" &&
       "$cmake" --build "$build" "${targets[@]}" --parallel; } >"$work/build.log" 2>&1; then
  cat "$work/build.log"
  echo "FAILED: cross-build with MinGW-w64"
  exit 1
fi
exe=$build/convergence_study.exe
if ! wait "$wineboot"; then
  cat "$work/wineboot.log"
  echo "FAILED: wineboot --init"
  exit 1
fi

with_crlf() { perl -pe 's/\n/\r\n/' "$1"; }
every_line_ends_in_crlf() { ! grep -qv $'\r$' "$@"; }

run_in() { # folder, program...: runs there; console, errors and status beside it
  local folder=$1
  shift
  (cd "$folder" && "$@" >../"$(basename "$folder")".out 2>../"$(basename "$folder")".err)
  echo $? >"$folder.status"
}

mkdir "$work/native"
run_in "$work/native" "$native"
check "native run succeeds" test "$(cat "$work/native.status")" -eq 0

# The ZIP package: the README at its top, the programs in bin/, the .exe
# stripped of its symbols and debug sections.
if "$cpack" -G ZIP --config "$build/CPackConfig.cmake" -B "$work/zip" \
     >"$work/cpack.log" 2>&1; then
  zip=$(ls "$work"/zip/*.zip)
  echo "package: $(basename "$zip")"
  (cd "$work/zip" && "$cmake" -E tar xf "$zip")
  unpacked=$work/zip/$(basename "$zip" .zip)
  check "the ZIP holds the Windows README, the license, both programs and the report's .cmd" \
    test -f "$unpacked/README.txt" -a -f "$unpacked/LICENSE.txt" \
    -a -f "$unpacked/bin/convergence_study.exe" \
    -a -f "$unpacked/bin/convergence_report.py" -a -f "$unpacked/bin/convergence_report.cmd" \
    -a -f "$unpacked/bin/convergence_report/cli.py"
  check "README.txt and LICENSE.txt end every line in CR LF, for Notepad" \
    every_line_ends_in_crlf "$unpacked/README.txt" "$unpacked/LICENSE.txt"
  # Every program it names under bin\ is there, and it names them under the
  # folder the ZIP unpacks to.
  named=$(grep -oE 'bin\\[A-Za-z_.]+' "$unpacked/README.txt" | sort -u)
  check "README.txt names the four entries in bin" test "$(wc -l <<<"$named")" -eq 4
  for path in $named; do
    check "README.txt names $path, which the ZIP holds" test -e "$unpacked/${path/\\//}"
  done
  check "README.txt runs them from wherever the ZIP was unpacked" \
    bash -c "grep -qF 'set STUDY=%USERPROFILE%\\Downloads\\$(basename "$unpacked")' '$unpacked/README.txt' &&
      grep -qF '\"%STUDY%\\bin\\convergence_study.exe\"' '$unpacked/README.txt' &&
      grep -qF '\"%STUDY%\\bin\\convergence_report.cmd\"' '$unpacked/README.txt' &&
      ! grep -qF 'C:\\convergence' '$unpacked/README.txt'"
  check "the packaged .exe is stripped" \
    bash -c "! x86_64-w64-mingw32-objdump -h '$unpacked/bin/convergence_study.exe' | grep -qE '\.debug|\.symtab'"
  # What would make two builds' zips differ: the time of the link or of the
  # strip in the .exe, and the files' dates. Both are the newest changelog
  # entry's (its time as seconds, from what the build gave cpack).
  epoch=$(grep -oE 'SOURCE_DATE_EPOCH\} "[0-9]+"' "$build/package_scripts.cmake" | grep -oE '[0-9]+')
  check "the packaged .exe is stamped with the newest changelog entry's time" bash -c \
    "x86_64-w64-mingw32-objdump -p '$unpacked/bin/convergence_study.exe' | grep -E '^Time/Date' |
       grep -qF \"$(LC_ALL=C date -d "@${epoch:-0}" '+%a %b %e %H:%M:%S %Y')\""
  check "the ZIP's files are dated by it" bash -c \
    "'$cmake' -E tar tvf '$zip' | grep 'convergence_study.exe' |
       grep -qF ' $(LC_ALL=C date -d "@${epoch:-0}" '+%d %b %H:%M') '"
  packaged_exe=$unpacked/bin/convergence_study.exe
else
  cat "$work/cpack.log"
  check "cpack -G ZIP makes the Windows package" false
  packaged_exe=$exe
fi

# The packaged .exe, the build's stripped, over older tables, which it
# replaces as a whole (the C library's rename would refuse): its tables and
# console are the native ones with every line break as CR LF.
mkdir "$work/windows"
echo "an older RK4 table" >"$work/windows/RK4.txt"
echo "an older HEUN table" >"$work/windows/HEUN.txt"
run_in "$work/windows" "$wine" "$packaged_exe"
check "Windows run over older tables exits 0" test "$(cat "$work/windows.status")" -eq 0
check "Windows run writes nothing to standard error" test ! -s "$work/windows.err"
for table in RK4.txt HEUN.txt; do
  check "$table replaced the older one, equal to the native one with CR LF" \
    cmp -s <(with_crlf "$work/native/$table") "$work/windows/$table"
done
check "console equals the native one with CR LF line breaks" \
  cmp -s <(with_crlf "$work/native.out") "$work/windows.out"
check "no other file is left" \
  test "$(ls "$work/windows" | tr '\n' ' ')" = "HEUN.txt RK4.txt "

# A directory where HEUN.txt belongs: the study stops after RK4.
mkdir -p "$work/blocked/HEUN.txt"
run_in "$work/blocked" "$wine" "$exe"
check "directory in the way: exit 1" test "$(cat "$work/blocked.status")" -eq 1
check "directory in the way: one error line naming HEUN.txt" \
  test "$(wc -l <"$work/blocked.err")" -eq 1 -a \
  "$(grep -c 'HEUN\.txt' "$work/blocked.err")" -eq 1
cat "$work/blocked.err"
check "directory in the way: RK4.txt complete" \
  cmp -s <(with_crlf "$work/native/RK4.txt") "$work/blocked/RK4.txt"

# Ctrl-C while the Heun table is written: Wine turns SIGINT into the
# console's Ctrl-C event. Aimed at the study's progress: once its temporary
# Heun table holds 64 KiB the run is stopped there (SIGSTOP), checked to be
# alive, sent SIGINT and let go on. A run that then goes on to write its
# Heun table fails. (Its exit status says nothing here: Wine ends a process
# by Ctrl-C with status 0.)
heun_temporary_size() {
  local name
  for name in "$work/interrupted"/HEUN.txt.incomplete-*; do
    [ -e "$name" ] && wc -c <"$name" && return
  done
  echo -1
}
mkdir "$work/interrupted"
echo "an older RK4 table" >"$work/interrupted/RK4.txt"
echo "an older HEUN table" >"$work/interrupted/HEUN.txt"
(cd "$work/interrupted" && exec "$wine" "$exe" >"$work/interrupted.out" 2>&1) &
study=$!
held=no
while kill -0 "$study" 2>/dev/null; do
  if [ "$(heun_temporary_size)" -ge 65536 ]; then
    kill -STOP "$study"
    # Stopped, not ended, and still at that moment. The stop lands a moment
    # after kill returns: wait for it while the process is there.
    state=$(awk '{print $3}' "/proc/$study/stat" 2>/dev/null)
    while [ -n "$state" ] && [ "$state" != T ]; do
      sleep 0.001
      state=$(awk '{print $3}' "/proc/$study/stat" 2>/dev/null)
    done
    [ "$state" = T ] && [ "$(heun_temporary_size)" -ge 65536 ] && held=yes
    kill -INT "$study"
    kill -CONT "$study"
    break
  fi
  sleep 0.01
done
wait "$study"
check "Ctrl-C: the run was held once its Heun table had 64 KiB" test "$held" = yes
check "Ctrl-C: the run ended in its Heun phase, without its [ Done ] line" \
  test "$(grep -c 'Done' "$work/interrupted.out")" -eq 1
check "Ctrl-C: the temporary table is removed" \
  test "$(ls "$work/interrupted" | tr '\n' ' ')" = "HEUN.txt RK4.txt "
check "Ctrl-C: RK4.txt is the new complete table" \
  cmp -s "$work/windows/RK4.txt" "$work/interrupted/RK4.txt"
check "Ctrl-C: HEUN.txt is the older table" \
  test "$(cat "$work/interrupted/HEUN.txt")" = "an older HEUN table"

if [ "$what" = program ]; then
  # Without the suites, the build's own checks that need no Wine.
  selection=(-R '^(no_fused_multiply_add|release_files_name_the_version)$')
  ran='2'
else
  # The GoogleTest suites too, as .exe files under Wine, side by side; their
  # ctest ends the server and removes the prefix. Wine now and then fails
  # to start a process at all (no output, status 1 at once), so a failed
  # test gets one more run; one that fails twice fails.
  selection=(--parallel 2 --repeat until-pass:2)
  ran='[1-9][0-9]*'
fi
"$ctest" --test-dir "$build" "${selection[@]}" --output-on-failure >"$work/ctest.log" 2>&1
status=$?
tail -n 12 "$work/ctest.log"
check "the Windows build's own tests pass" test "$status" -eq 0
check "... and all of them ran" \
  grep -qE "^100% tests passed, 0 tests failed out of $ran\$" "$work/ctest.log"
if [ "$what" = program ]; then
  echo "(its GoogleTest suites under Wine: -DSTUDY_WINDOWS_SUITES=ON)"
else
  check "... and their ctest removed the Wine prefix" test ! -e "$prefix"
fi

summary
