#!/usr/bin/env bash
# Uninstalling as the README says removes exactly what `cmake --install`
# put under a prefix, even after packages were made and another install
# ran from the same build folder (each writes the build folder's
# install_manifest.txt anew), and nothing else: a fresh prefix is left
# empty, and in one that held other files before, those stay.
# Usage: install_test.sh BUILD_DIR CMAKE CPACK WORK_DIR
set -u
build=$1
cmake=$2
cpack=$3
work=$4
export LC_ALL=C
# shellcheck source=check.sh
source "$(dirname "$0")/check.sh"

rm -rf "$work"
mkdir -p "$work/shared/bin" "$work/shared/share/man/man1"
trap 'rm -rf "$work"' EXIT
echo "another program" >"$work/shared/bin/other_program"
echo "another page" >"$work/shared/share/man/man1/other_program.1"
others=$(cd "$work/shared" && find . | sort)

for prefix in "$work/fresh" "$work/shared"; do
  "$cmake" --install "$build" --prefix "$prefix" --strip >/dev/null ||
    check "cmake --install to $prefix" false
done
check "the install holds both programs, the manual pages and the uninstall script" \
  test -x "$work/fresh/bin/convergence_study" -a -x "$work/fresh/bin/convergence_report" \
  -a -f "$work/fresh/share/man/man1/convergence_study.1.gz" \
  -a -f "$work/fresh/share/convergence-study/uninstall.cmake"

# Then what a user does next in the same build folder: packages, and
# another install (as the tests do).
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/packages" >/dev/null 2>&1
"$cpack" -G TGZ --config "$build/CPackConfig.cmake" -B "$work/packages" >/dev/null 2>&1
"$cmake" --install "$build" --prefix "$work/later" >/dev/null
packages=$(cd "$work/packages" && sha256sum ./*.deb ./*.tar.gz 2>/dev/null)
check "the packages were made" test "$(wc -l <<<"$packages")" -eq 2
check "no package carries the uninstall record" bash -c \
  "! tar tzf '$work'/packages/*.tar.gz | grep -q convergence-study/uninstall"

for prefix in "$work/fresh" "$work/shared"; do
  "$cmake" -P "$prefix/share/convergence-study/uninstall.cmake" >"$work/uninstall.log" 2>&1
  check "the uninstall of $(basename "$prefix") succeeds" test $? -eq 0
done
check "the fresh prefix is empty" test -z "$(ls -A "$work/fresh")"
check "the shared prefix holds what it held before, and only that" \
  test "$(cd "$work/shared" && find . | sort)" = "$others"
check "the packages and the later install are untouched" \
  test "$(cd "$work/packages" && sha256sum ./*.deb ./*.tar.gz)" = "$packages" \
  -a -x "$work/later/bin/convergence_study" \
  -a -f "$work/later/share/convergence-study/install_manifest.txt"
summary
