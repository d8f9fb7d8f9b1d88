#!/usr/bin/env bash
# The convergence report on the tables of a real study run.
# Usage: report_test.sh PROGRAM REPORT_SCRIPT
set -u
program=$1
script=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
passes=0
export LC_ALL=C

check() { # description, then a command that must succeed
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
    passes=$((passes + 1))
  else
    echo "FAILED: $what"
    failures=$((failures + 1))
  fi
}

within() { # value low high
  awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(v >= lo && v <= hi) }'
}

order_of() { # method, report output
  sed -n "s/^$1 observed order: \([0-9.]*\) .*/\1/p" <<<"$2"
}

mkdir "$work/tables"
(cd "$work/tables" && "$program" >/dev/null) || { echo "FAILED: study run"; exit 1; }

# From another folder, naming the tables' folder.
out=$(cd "$work" && gnuplot -c "$script" "$work/tables" 2>"$work/errors")
check "report succeeds" test $? -eq 0
echo "$out"
rk4=$(order_of RK4 "$out")
heun=$(order_of HEUN "$out")
check "RK4 order $rk4 is within 3.98..4.03" within "${rk4:-0}" 3.98 4.03
check "HEUN order $heun is within 1.99..2.01" within "${heun:-0}" 1.99 2.01
check "exactly one line per method" test "$(wc -l <<<"$out")" -eq 2
check "nothing on standard error" test ! -s "$work/errors"
check "SVG is well-formed XML" xmllint --noout "$work/tables/convergence.svg"
check "SVG has a title and both methods" \
  grep -q "Heun (observed order" "$work/tables/convergence.svg"
check "no other file is left behind" \
  test "$(ls "$work/tables" | tr '\n' ' ')" = "HEUN.txt RK4.txt convergence.svg "
check "no file left in the current folder" \
  test "$(ls "$work" | tr '\n' ' ')" = "errors tables "

# The current folder is the default.
rm "$work/tables/convergence.svg"
check "default folder is the current one" \
  bash -c "cd '$work/tables' && gnuplot -c '$script' >/dev/null && test -s convergence.svg"

refused() { # folder, file the message must name
  local errors
  errors=$(gnuplot -c "$script" "$1" 2>&1 >/dev/null)
  local status=$?
  [ "$status" -ne 0 ] && grep -q "convergence report: .*$2" <<<"$errors" &&
    [ ! -e "$1/convergence.svg" ]
}

mkdir "$work/missing" && cp "$work/tables/RK4.txt" "$work/missing/"
check "missing HEUN.txt is refused" refused "$work/missing" "HEUN.txt"

mkdir "$work/malformed" && cp "$work/tables/"*.txt "$work/malformed/"
sed -i '7s/.*/7\t75.1\tnot-a-number\t/' "$work/malformed/RK4.txt"
check "malformed RK4.txt is refused" refused "$work/malformed" "RK4.txt"

mkdir "$work/gap" && cp "$work/tables/"*.txt "$work/gap/"
sed -i '100d' "$work/gap/HEUN.txt"
check "HEUN.txt with a missing row is refused" refused "$work/gap" "HEUN.txt"

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
