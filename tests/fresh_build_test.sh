#!/usr/bin/env bash
# One step off the README's path, from fresh build folders of two copies of
# this source tree at different paths, each built with the quick start's
# command only:
# - `cmake --install` right after it, then the uninstall target, leave the
#   prefix as it was; the installed README's links resolve; an install that
#   fails part-way leaves a record that the uninstall removes it by;
# - packages made at different times, with SOURCE_DATE_EPOCH unset, are the
#   same bytes in both, though the second build found another Python first
#   on PATH (as a virtual environment's would be): their report starts with
#   /usr/bin/python3, the changelog is signed by the maintainer set, and,
#   where LINTIAN names Debian's checker, not one error or warning.
# Usage: fresh_build_test.sh SOURCE_DIR CMAKE CPACK PYTHON WORK_DIR [LINTIAN]
set -u
source_dir=$1
cmake=$2
cpack=$3
python=$4
work=$5
lintian=${6:-}
export LC_ALL=C
unset SOURCE_DATE_EPOCH
# shellcheck source=check.sh
source "$(dirname "$0")/check.sh"

rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
maintainer="Jane Doe <jane@example.net>"
generator=()
if [ -z "${CMAKE_GENERATOR:-}" ] && command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi

# Another python3 first on PATH, that runs the real one.
mkdir "$work/other-python"
printf '#!/bin/sh\nexec "%s" "$@"\n' "$python" >"$work/other-python/python3"
chmod +x "$work/other-python/python3"

# build NAME [PATH]: a copy of the sources at $work/NAME/..., configured and
# built as the quick start says, with the maintainer set.
build() {
  local name=$1 path=${2:-$PATH}
  local source=$work/$name/a/longer/path/to/the/sources
  mkdir -p "$source"
  tar -C "$source_dir" --exclude='./build*' -cf - . | tar -C "$source" -xf -
  if ! (cd "$source" && PATH=$path "$cmake" -S . -B build "${generator[@]}" \
          -DCMAKE_INSTALL_PREFIX="$work/$name/prefix" -DSTUDY_PACKAGE_MAINTAINER="$maintainer" &&
        "$cmake" --build build --target convergence_study --parallel) >"$work/$name.log" 2>&1; then
    cat "$work/$name.log"
    check "configure and build $name as the quick start says" false
    summary
    exit 1
  fi
  echo "$source/build"
}
first=$(build first) || exit 1
second=$(build second "$work/other-python:$PATH") || exit 1
check "the premise: the second build's report runs with the other python3" \
  test "$(head -1 "$second/report/convergence_report")" = "#!$work/other-python/python3"

# Install right after the quick start, and uninstall.
prefix=$work/first/prefix
"$cmake" --install "$first" --strip >"$work/install.log" 2>&1
check "cmake --install right after the quick start succeeds" test $? -eq 0
check "... with both commands, the manual pages and the report's package" \
  test -x "$prefix/bin/convergence_study" -a -x "$prefix/bin/convergence_report" \
  -a -f "$prefix/share/man/man1/convergence_report.1.gz" \
  -a -f "$prefix/lib/python3/dist-packages/convergence_report/cli.py"
check "... and the installed report runs" \
  test "$("$prefix/bin/convergence_report" --version)" = \
  "convergence_report $(cat "$source_dir/VERSION")"
docs=$prefix/share/doc/convergence-study
broken=$(cd "$docs" && for page in README.md docs/*.md; do
  grep -oE '\]\([^)#]+' "$page" | cut -c3- | grep -vE '^[a-z]+:' |
    while read -r link; do
      [ -e "$(dirname "$page")/$link" ] || echo "$page: $link"
    done
done)
check "every link of the installed README and docs resolves: ${broken:-none broken}" test -z "$broken"
"$cmake" --build "$first" --target uninstall >"$work/uninstall.log" 2>&1
check "the uninstall target succeeds" test $? -eq 0
check "... and leaves the prefix empty" test -z "$(ls -A "$prefix")"

# An install that fails part-way: the report's package is missing from the
# build folder.
package_init=$first/report/installed_package/convergence_report/__init__.py
mv "$package_init" "$work/__init__.py"
"$cmake" --install "$first" >"$work/install.log" 2>&1
check "the premise: the install fails part-way" \
  test $? -ne 0 -a -f "$prefix/bin/convergence_study" -a ! -e "$prefix/bin/convergence_report"
mv "$work/__init__.py" "$package_init"
"$cmake" -P "$prefix/share/convergence-study/uninstall.cmake" >"$work/uninstall.log" 2>&1
check "... and the README's uninstall removes what it put there" \
  test $? -eq 0 -a -z "$(ls -A "$prefix")"

# The packages, the second set later than the first.
for build_dir in "$first" "$second"; do
  for generator_name in DEB TGZ; do
    "$cpack" -G "$generator_name" --config "$build_dir/CPackConfig.cmake" \
      -B "$build_dir/packages" >>"$work/cpack.log" 2>&1 ||
      check "cpack -G $generator_name in $build_dir" false
  done
  sleep 1
done
for pattern in '*.deb' '*.tar.gz'; do
  # shellcheck disable=SC2086
  check "the $pattern packages of both are the same bytes" \
    cmp "$(ls "$first"/packages/$pattern)" "$(ls "$second"/packages/$pattern)"
done
deb=$(ls "$second"/packages/*.deb)
tgz=$(ls "$second"/packages/*.tar.gz)
check "the .deb's report starts with /usr/bin/python3" test \
  "$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/bin/convergence_report | head -1)" = \
  "#!/usr/bin/python3"
check "the .tgz's report starts with /usr/bin/python3" test \
  "$(tar -xzOf "$tgz" --wildcards '*/bin/convergence_report' | head -1)" = "#!/usr/bin/python3"
check "the .deb's maintainer is the one set" \
  test "$(dpkg-deb -f "$deb" Maintainer)" = "$maintainer"
check "the .deb's changelog is signed by the maintainer set" bash -c \
  "dpkg-deb --fsys-tarfile '$deb' | tar -xOf - ./usr/share/doc/convergence-study/changelog.gz |
     gzip -dc | grep -qE '^ -- $maintainer  [A-Z][a-z]{2}, '"
if [ -n "$lintian" ]; then
  # Its temporary files (lintian leaves one behind) go where this test cleans up.
  mkdir -p "$work/lintian-temp"
  TMPDIR=$work/lintian-temp "$lintian" "$deb" 2>&1 | grep -v 'running with root privileges' >"$work/lintian.log"
  cat "$work/lintian.log"
  check "lintian finds no error and no warning" bash -c "! grep -qE '^[EW]: ' '$work/lintian.log'"
fi
summary
