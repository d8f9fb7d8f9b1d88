#!/usr/bin/env bash
# The Debian package of this build, made with cpack and unpacked into a
# scratch folder as dpkg would install it: its control data, and both
# commands run from there (the study's tables equal those of the build's
# own run, the report reads them), its documents and manual pages, and,
# where LINTIAN names Debian's checker, not one error or warning from it;
# and, asked for (dpkg) and as root, installed and removed with dpkg.
# Usage: package_test.sh BUILD_DIR CPACK TABLES WORK_DIR [LINTIAN [dpkg|unpacked]]
set -u
build=$1
cpack=$2
tables=$3
work=$4
lintian=${5:-}
install_with=${6:-unpacked}
export LC_ALL=C
# shellcheck source=check.sh
source "$(dirname "$0")/check.sh"

rm -rf "$work"
mkdir -p "$work"
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" \
     >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAILED: cpack -G DEB"
  exit 1
fi
package=$(ls "$work"/package/*.deb)
echo "package: $(basename "$package")"
check "one package, named as Debian names them" \
  grep -qE '^convergence-study_[0-9.]+_[a-z0-9]+\.deb$' <<<"$(basename "$package")"

control=$(dpkg-deb -f "$package" Package Version Depends)
echo "$control"
for dependency in python3 python3-numpy python3-matplotlib; do
  check "depends on $dependency" grep -qE "(: |, )$dependency(,|$| )" <<<"$control"
done

root=$work/root
dpkg-deb -x "$package" "$root"
check "holds both commands and the README" test -x "$root/usr/bin/convergence_study" \
  -a -x "$root/usr/bin/convergence_report" -a -f "$root/usr/share/doc/convergence-study/README.md"
doc=$root/usr/share/doc/convergence-study
check "holds Debian's copyright file with the MIT (Expat) license, and the changelog" \
  bash -c "grep -qx 'License: Expat' '$doc/copyright' && gzip -t '$doc/changelog.gz'"
for page in convergence_study convergence_report; do
  file=$root/usr/share/man/man1/$page.1.gz
  check "holds the manual page $page(1)" gzip -t "$file"
  if command -v man >/dev/null; then
    check "... which man renders without a warning" bash -c \
      "MANWIDTH=80 man --warnings -l '$file' 2>&1 >/dev/null | { ! grep -q .; } &&
       MANWIDTH=80 man -l '$file' 2>/dev/null | grep -q '^EXIT STATUS'"
  fi
done
if [ -n "$lintian" ]; then
  # Its only other line, as root, is the advice not to run it as root.
  # Its temporary files (lintian leaves one behind) go where this test cleans up.
  mkdir -p "$work/lintian-temp"
  TMPDIR=$work/lintian-temp "$lintian" "$package" 2>&1 | grep -v 'running with root privileges' >"$work/lintian.log"
  cat "$work/lintian.log"
  check "lintian finds no error and no warning" bash -c "! grep -qE '^[EW]: ' '$work/lintian.log'"
fi
check "the study's program is stripped: no symbol table, no debug sections" \
  bash -c "! readelf -S '$root/usr/bin/convergence_study' | grep -qE '\.symtab|\.debug'"

version=$(dpkg-deb -f "$package" Version)
check "convergence_study --version names the package's version" \
  test "$("$root/usr/bin/convergence_study" --version)" = "convergence_study $version"
check "convergence_report --version names the same version" \
  test "$("$root/usr/bin/convergence_report" --version)" = "convergence_report $version"

mkdir "$work/run"
(cd "$work/run" && "$root/usr/bin/convergence_study" >/dev/null)
check "the packaged study exits 0" test $? -eq 0
for table in RK4.txt HEUN.txt; do
  check "its $table equals the build's" cmp -s "$tables/$table" "$work/run/$table"
done
"$root/usr/bin/convergence_report" "$work/run" >"$work/report.out" 2>&1
check "the packaged report exits 0" test $? -eq 0
check "... and prints the observed orders" grep -q '^RK4 observed order 4\.0000[0-9]* +/- ' "$work/report.out"
check "... and draws the picture" test -s "$work/run/convergence.svg"

check "its report's package is where Debian's Python looks under /usr" \
  test -f "$root/usr/lib/python3/dist-packages/convergence_report/__init__.py"

# Installed for real, as apt installs it: only as root, where dpkg is free
# and the package is not installed already (this machine's own install is
# left alone). Its scripts byte-compile the package and, on removal, remove
# every bytecode file, Python's own included, so that no folder is left.
package_folder=/usr/lib/python3/dist-packages/convergence_report
if [ "$install_with" != dpkg ]; then
  echo "not checked here: dpkg -i and -r (a long test: -DSTUDY_LONG_TESTS=ON)"
elif [ "$(id -u)" -eq 0 ] && ! dpkg-query -W convergence-study >/dev/null 2>&1 &&
   [ ! -e "$package_folder" ]; then
  trap 'dpkg -r convergence-study >/dev/null 2>&1' EXIT
  if dpkg -i "$package" >"$work/dpkg.log" 2>&1; then
    check "dpkg -i: byte-compiled on install" test -n "$(ls "$package_folder/__pycache__")"
    env -u PYTHONDONTWRITEBYTECODE -u PYTHONPYCACHEPREFIX /usr/bin/python3 -c \
      "import convergence_report.cli, convergence_report.tables"
    check "... imported by Debian's Python without PYTHONPATH" test $? -eq 0
    dpkg -r convergence-study >"$work/dpkg.log" 2>&1
    check "dpkg -r: removed without a warning" bash -c "! grep -qi 'warning' '$work/dpkg.log'"
    check "... and leaves no folder behind" test ! -e "$package_folder"
  else
    cat "$work/dpkg.log"
    check "dpkg -i" false
  fi
  trap - EXIT
else
  echo "not checked here: dpkg -i and -r (needs root, and the package not installed)"
fi

rm -rf "$work"
summary
