#!/usr/bin/env bash
# On a file system without unnamed files (a FUSE mount by bindfs), the study
# writes each table under a random temporary name, created exclusively.
# The first such name is taken (EEXIST injected by strace at that open, as a
# file left by a killed run would make it): the study takes another name and
# writes both tables, leaving nothing behind. Needs root, bindfs and
# /dev/fuse; without them it reports itself skipped (status 77).
# Usage: taken_name_test.sh PROGRAM STRACE BINDFS
set -u
export LC_ALL=C
# shellcheck source=check.sh
source "$(dirname "$0")/check.sh"
program=$1
strace=$2
bindfs=$3
if [ "$(id -u)" -ne 0 ] || [ ! -e /dev/fuse ]; then
  echo "skipped: mounting with bindfs needs root and /dev/fuse"
  exit 77
fi
work=$(mktemp -d)
cleanup() {
  fusermount -u "$work/mounted" 2>/dev/null || umount -l "$work/mounted" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/under" "$work/mounted"
if ! "$bindfs" "$work/under" "$work/mounted"; then
  echo "skipped: bindfs cannot mount here"
  exit 77
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0

# run NAME [STRACE OPTIONS...]: the study in a folder of its own there.
run() {
  local name=$1
  shift
  mkdir "$work/mounted/$name"
  (cd "$work/mounted/$name" &&
    "$strace" -o "$work/$name.trace" -e trace=openat "$@" "$program" >/dev/null 2>"$work/$name.err")
  echo $? >"$work/$name.status"
}

run whole
check "a whole run there exits 0" test "$(cat "$work/whole.status")" -eq 0
check "the premise: unnamed files are refused there" \
  grep -q 'O_TMPFILE.*EOPNOTSUPP' "$work/whole.trace"
# The first exclusive create, by its place among the run's opens.
first_create=$(awk '/openat\(/ { opens++ } /O_EXCL/ { print opens; exit }' "$work/whole.trace")
check "the exclusive create of a temporary name is found in the trace" test -n "$first_create"

run taken -e inject=openat:error=EEXIST:when="${first_create:-1}"
check "first name taken: exit 0" test "$(cat "$work/taken.status")" -eq 0
check "first name taken: that create failed as injected, the next one took another name" \
  bash -c "grep 'O_EXCL' '$work/taken.trace' | head -1 | grep -q 'EEXIST (File exists) (INJECTED)' &&
    test \"\$(grep -o 'openat([^,]*, \"[^\"]*\", [^)]*O_EXCL' '$work/taken.trace' |
      awk -F'\"' '{ print \$2 }' | sort -u | wc -l)\" -eq 3"
for table in RK4.txt HEUN.txt; do
  check "first name taken: $table is whole" \
    cmp -s "$work/mounted/whole/$table" "$work/mounted/taken/$table"
done
check "first name taken: no temporary file is left" \
  test "$(ls -A "$work/mounted/taken" | tr '\n' ' ')" = "HEUN.txt RK4.txt "
summary
