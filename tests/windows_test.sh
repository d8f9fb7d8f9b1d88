#!/usr/bin/env bash
# The Windows build of this checkout, cross-built with MinGW-w64 and run
# under Wine, against what the native build writes in the same run: the
# same bytes, with every line break as CR LF.
# Usage: windows_test.sh SOURCE_DIR CMAKE NATIVE_PROGRAM WINE WORK_DIR
set -u
source_dir=$1
cmake=$2
native=$3
wine=$4
work=$5
export LC_ALL=C
source "$(dirname "$0")/check.sh"

rm -rf "$work"
mkdir -p "$work"
if ! { "$cmake" -S "$source_dir" -B "$work/build" -DBUILD_TESTING=OFF \
         -DSTUDY_BENCHMARKS=OFF \
         -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-x86_64.cmake" &&
       "$cmake" --build "$work/build"; } >"$work/build.log" 2>&1; then
  cat "$work/build.log"
  echo "FAILED: cross-build with MinGW-w64"
  exit 1
fi
exe=$work/build/convergence_study.exe

# A throwaway Wine prefix, set up before the runs so that its own messages
# stay out of theirs.
export WINEPREFIX=$work/prefix WINEDEBUG=-all
"$wine" wineboot --init >/dev/null 2>&1

with_crlf() { perl -pe 's/\n/\r\n/' "$1"; }

run_in() { # folder, program...: runs there; console, errors and status beside it
  local folder=$1
  shift
  (cd "$folder" && "$@" >../"$(basename "$folder")".out 2>../"$(basename "$folder")".err)
  echo $? >"$folder.status"
}

mkdir "$work/native" "$work/windows"
run_in "$work/native" "$native"
run_in "$work/windows" "$wine" "$exe"
check "native run succeeds" test "$(cat "$work/native.status")" -eq 0
check "Windows run exits 0" test "$(cat "$work/windows.status")" -eq 0
check "Windows run writes nothing to standard error" test ! -s "$work/windows.err"
for table in RK4.txt HEUN.txt; do
  check "$table equals the native one with CR LF line breaks" \
    cmp -s <(with_crlf "$work/native/$table") "$work/windows/$table"
done
check "console equals the native one with CR LF line breaks" \
  cmp -s <(with_crlf "$work/native.out") "$work/windows.out"
check "no other file is left" \
  test "$(ls "$work/windows" | tr '\n' ' ')" = "HEUN.txt RK4.txt "

# Older tables are replaced as a whole (the C library's rename would refuse).
mkdir "$work/rerun"
echo "an older RK4 table" >"$work/rerun/RK4.txt"
echo "an older HEUN table" >"$work/rerun/HEUN.txt"
run_in "$work/rerun" "$wine" "$exe"
check "run over older tables exits 0" test "$(cat "$work/rerun.status")" -eq 0
for table in RK4.txt HEUN.txt; do
  check "$table replaced the older one" \
    cmp -s "$work/windows/$table" "$work/rerun/$table"
done
check "no other file is left after the rerun" \
  test "$(ls "$work/rerun" | tr '\n' ' ')" = "HEUN.txt RK4.txt "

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

summary
