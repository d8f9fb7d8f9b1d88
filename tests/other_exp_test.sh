#!/usr/bin/env bash
# The printed tables do not depend on which exp the C library picks: glibc's
# variant without AVX2 and FMA changes the last bit of a few Heun end values
# (n = 1611, 4220, 7187, 9388), and the tables must come out byte for byte
# the same.
# Usage: other_exp_test.sh PROGRAM
set -u
source "$(dirname "$0")/check.sh"
program=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/default" "$work/other"
(cd "$work/default" && "$program" >/dev/null) || { echo "FAILED: default run"; exit 1; }
(cd "$work/other" &&
  GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA,-FMA4,-AVX "$program" >/dev/null) ||
  { echo "FAILED: run with the other exp"; exit 1; }
for table in RK4.txt HEUN.txt; do
  check "$table is the same with either exp" \
    cmp "$work/default/$table" "$work/other/$table"
done
summary
