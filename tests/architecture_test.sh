#!/usr/bin/env bash
# This checkout cross-built for another processor with its tests, which its
# own ctest runs under qemu-user: the arithmetic bit for bit, the driver,
# the whole study's tables and console byte for byte against tests/data,
# and no fused multiply-add in the program. Everything it makes is in
# WORK_DIR, removed when it ends, passing or failing.
# Usage: architecture_test.sh SOURCE_DIR CMAKE CTEST TOOLCHAIN_FILE WORK_DIR
set -u
source_dir=$1
cmake=$2
ctest=$3
toolchain=$4
work=$5
# shellcheck source=check.sh
source "$(dirname "$0")/check.sh"

rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

# Ninja, where it is there, builds in parallel with less overhead than make.
generator=()
if [ -z "${CMAKE_GENERATOR:-}" ] && command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi
build=$work/build
if ! { "$cmake" -S "$source_dir" -B "$build" "${generator[@]}" \
         -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DSTUDY_BENCHMARKS=OFF &&
       "$cmake" --build "$build" --parallel; } >"$work/build.log" 2>&1; then
  cat "$work/build.log"
  echo "FAILED: cross-build with $toolchain"
  exit 1
fi
grep -E '^-- (Cross-build|No |.* not found)' "$work/build.log"

# Each of these must be there and pass: a build that left one out has not
# checked this processor.
required=(arithmetic_test driver_test study_run_matches_the_tables no_fused_multiply_add)
"$ctest" --test-dir "$build" -N >"$work/tests.txt"
for test in "${required[@]}"; do
  check "the cross-build has $test" grep -qE "Test +#[0-9]+: $test\$" "$work/tests.txt"
done
"$ctest" --test-dir "$build" --parallel 2 -V >"$work/ctest.log" 2>&1
status=$?
if [ "$status" -ne 0 ]; then
  cat "$work/ctest.log"
else
  grep -E '^[0-9]+/[0-9]+ Test +#|tests passed|instructions, none' "$work/ctest.log"
fi
check "the cross-build's tests pass under the emulator" test "$status" -eq 0
# GoogleTest's own closing lines: both suites ran their cases, none skipped.
check "both GoogleTest suites ran" \
  test "$(grep -cE '^[0-9]+: \[  PASSED  \] [1-9][0-9]* tests?\.' "$work/ctest.log")" -eq 2
check "no case skipped itself" bash -c "! grep -q '\[  SKIPPED \]' '$work/ctest.log'"
summary
