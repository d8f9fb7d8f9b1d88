#!/usr/bin/env bash
# The printed tables do not depend on which exp the C library picks. glibc
# picks its exp by processor; its variant without AVX2 and FMA changes the
# last bit of a few Heun end values. The test first shows that the other
# variant really changes a double the study computes (else, on a processor
# or C library where both runs get the same exp, it reports itself skipped
# with status 77), then that the tables come out byte for byte the same.
# Usage: other_exp_test.sh PROGRAM END_VALUES
set -u
# shellcheck source=check.sh
source "$(dirname "$0")/check.sh"
program=$1
end_values=$2
# One word: glibc's tunable takes a comma-separated list.
# shellcheck disable=SC2054
other_exp=(env GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA,-FMA4,-AVX)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Either run failing fails the test.
# shellcheck disable=SC2015
"$end_values" >"$work/default.values" &&
  "${other_exp[@]}" "$end_values" >"$work/other.values" ||
  { echo "FAILED: end values"; exit 1; }
if cmp -s "$work/default.values" "$work/other.values"; then
  echo "skipped: here both runs get the same exp"
  exit 77
fi
echo "Heun end values, default exp and the other one:"
paste "$work/default.values" "$work/other.values"

mkdir "$work/default" "$work/other"
(cd "$work/default" && "$program" >/dev/null) || { echo "FAILED: default run"; exit 1; }
(cd "$work/other" && "${other_exp[@]}" "$program" >/dev/null) ||
  { echo "FAILED: run with the other exp"; exit 1; }
for table in RK4.txt HEUN.txt; do
  check "$table is the same with either exp" \
    cmp "$work/default/$table" "$work/other/$table"
done
summary
