#!/usr/bin/env bash
# Uninstalling as the README says removes exactly what `cmake --install`
# put under a prefix, even after packages were made and another install
# ran from the same build folder (each writes the build folder's
# install_manifest.txt anew), and nothing else: a prefix the install made
# goes with it, and in one that held other files before, those stay.
# Where PYTHON (the build's) is given: the report's package goes where
# that Python looks for the prefix, else the install says which folder to
# add to PYTHONPATH; bytecode that Python writes when the package is
# imported goes with the uninstall too. With nothing installed, the
# uninstall target says so in one line.
# Usage: install_test.sh BUILD_DIR CMAKE CPACK WORK_DIR [PYTHON]
set -u
build=$1
cmake=$2
cpack=$3
work=$4
python=${5:-}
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
  "$cmake" --install "$build" --prefix "$prefix" --strip >"$work/install.log" ||
    check "cmake --install to $prefix" false
done
fresh_package=$work/fresh/lib/python3/dist-packages
if [ -n "$python" ]; then
  check "an install where the build's Python does not look names the folder for PYTHONPATH" \
    grep -qF "goes to $work/shared/lib/python3/dist-packages, which $python does not search: to import convergence_report, add that folder to PYTHONPATH" "$work/install.log"
  # Python's default, whatever this machine sets: bytecode beside the modules.
  env -u PYTHONDONTWRITEBYTECODE -u PYTHONPYCACHEPREFIX PYTHONPATH="$fresh_package" "$python" -c \
    "import convergence_report.cli, convergence_report.analysis, convergence_report.picture"
  check "importing the installed package with bytecode on writes its bytecode" \
    test -f "$fresh_package/convergence_report/__pycache__/cli.$("$python" -c \
      'import sys; print(sys.implementation.cache_tag)').pyc"

  # A prefix that the Python searches: its user site (PYTHONUSERBASE), as
  # a user with packages of their own there has it.
  userbase=$work/userbase
  user_site=$(PYTHONUSERBASE=$userbase "$python" -c 'import site; print(site.getusersitepackages())')
  mkdir -p "$user_site"
  PYTHONUSERBASE=$userbase "$cmake" --install "$build" --prefix "$userbase" >"$work/user.log"
  check "in a prefix that the Python searches, the package goes where it looks" \
    test -f "$user_site/convergence_report/__init__.py"
  check "... and the install says nothing of PYTHONPATH" \
    bash -c "! grep -q PYTHONPATH '$work/user.log'"
  imported=$(cd "$work" && env -u PYTHONPATH -u PYTHONDONTWRITEBYTECODE -u PYTHONPYCACHEPREFIX PYTHONUSERBASE="$userbase" \
    "$python" -c 'import convergence_report; print(convergence_report.__file__)')
  check "... where the Python imports it without PYTHONPATH" \
    test "$imported" = "$user_site/convergence_report/__init__.py"
  check "... and the installed command finds it" \
    bash -c "'$userbase/bin/convergence_report' --version | grep -q '^convergence_report '"
  "$cmake" -P "$userbase/share/convergence-study/uninstall.cmake" >/dev/null
  check "... and its uninstall leaves the user site as it was: empty, bytecode and all gone" \
    test -z "$(find "$userbase" ! -type d)" -a -z "$(ls -A "$user_site")" \
    -a "$(ls -A "$userbase")" = lib
fi

nothing=$work/nothing/share/convergence-study/uninstall.cmake
"$cmake" "-DSCRIPT=$nothing" -P "$(dirname "$0")/../cmake/uninstall_prefix.cmake" \
  >"$work/nothing.log" 2>&1
check "the uninstall target with nothing installed says so in one line and succeeds" \
  test $? -eq 0 -a "$(cat "$work/nothing.log")" = \
  "-- Nothing to uninstall: convergence_study is not installed there (no $nothing)"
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
check "the fresh prefix, which the install made, is gone" test ! -e "$work/fresh"
check "the shared prefix holds what it held before, and only that" \
  test "$(cd "$work/shared" && find . | sort)" = "$others"
check "the packages and the later install are untouched" \
  test "$(cd "$work/packages" && sha256sum ./*.deb ./*.tar.gz)" = "$packages" \
  -a -x "$work/later/bin/convergence_study" \
  -a -f "$work/later/share/convergence-study/install_manifest.txt"
summary
