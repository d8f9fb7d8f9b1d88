#!/usr/bin/env bash
# The Debian package of this build, made with cpack and unpacked into a
# scratch folder as dpkg would install it: its control data, and both
# commands run from there (the study's tables equal those of the build's
# own run, the report reads them).
# Usage: package_test.sh BUILD_DIR CPACK TABLES WORK_DIR
set -u
build=$1
cpack=$2
tables=$3
work=$4
export LC_ALL=C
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
check "... and prints the observed orders" grep -q '^RK4 observed order: 4\.01 ' "$work/report.out"
check "... and draws the picture" test -s "$work/run/convergence.svg"

rm -rf "$work"
summary
