#!/usr/bin/env bash
# The convergence report on the tables of a real study run, on tables that
# are not result tables, on awkward folder names and on a picture that
# cannot be written.
# Usage: report_test.sh PROGRAM REPORT_SCRIPT
set -u
export LC_ALL=C
source "$(dirname "$0")/check.sh"
program=$1
script=$2
work=$(mktemp -d)
mounted=""
cleanup() {
  [ -z "$mounted" ] || umount -l "$mounted"
  rm -rf "$work"
}
trap cleanup EXIT

within() { # value low high
  awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(v >= lo && v <= hi) }'
}

order_of() { # method, report output
  sed -n "s/^$1 observed order: \([0-9.]*\) .*/\1/p" <<<"$2"
}

files_in() { (cd "$1" && ls -A | tr '\n' ' '); }

mkdir "$work/tables"
(cd "$work/tables" && "$program" >/dev/null) || { echo "FAILED: study run"; exit 1; }

# From another folder, naming the tables' folder.
out=$(cd "$work" && gnuplot -c "$script" "$work/tables" 2>"$work/errors")
check "report succeeds" test $? -eq 0
echo "$out"
rk4=$(order_of RK4 "$out")
heun=$(order_of HEUN "$out")
check "RK4 order $rk4 is within 0.05 of 4" within "${rk4:-0}" 3.95 4.05
check "HEUN order $heun is within 0.05 of 2" within "${heun:-0}" 1.95 2.05
check "two order lines, then the work each method needs" test "$(sed 1,2d <<<"$out")" = \
"RK4 reaches an error below 1e-5 at n = 41: 164 slope evaluations
HEUN reaches an error below 1e-5 at n = 3365: 6730 slope evaluations"
check "nothing on standard error" test ! -s "$work/errors"
svg=$work/tables/convergence.svg
check "SVG is well-formed XML" xmllint --noout "$svg"
for text in "Convergence on y" "RK4 (observed order" "Heun (observed order" \
  "step size h = 4 / n" "slope evaluations"; do
  check "SVG shows \"$text\"" grep -qF "$text" "$svg"
done
check "no other file is left behind" \
  test "$(files_in "$work/tables")" = "HEUN.txt RK4.txt convergence.svg "
check "no file left in the current folder" \
  test "$(files_in "$work")" = "errors tables "

# The current folder is the default.
rm "$svg"
check "default folder is the current one" \
  bash -c "cd '$work/tables' && gnuplot -c '$script' >/dev/null && test -s convergence.svg"

# Tables as the Windows build writes them, each row ending in CR LF.
mkdir "$work/crlf"
for table in RK4.txt HEUN.txt; do
  sed 's/$/\r/' "$work/tables/$table" >"$work/crlf/$table"
done
check "CR LF tables give the same report" \
  test "$(gnuplot -c "$script" "$work/crlf" 2>&1)" = "$out"

refused() { # folder, file the message must name
  local errors status
  errors=$(gnuplot -c "$script" "$1" 2>&1 >/dev/null)
  status=$?
  echo "  $(tail -n 1 <<<"$errors")"
  [ "$status" -eq 1 ] && grep -qF "convergence report: " <<<"$errors" &&
    grep -qF "$2" <<<"$errors" && [ ! -e "$1/convergence.svg" ] &&
    [ ! -e "$1/convergence.svg.incomplete" ]
}

# Each case: a name, the table it spoils, and a command run in a copy of
# the good tables that spoils it.
cases=(
  "missing table|HEUN.txt|rm HEUN.txt"
  "empty table|RK4.txt|: >RK4.txt"
  "row without the trailing tab|RK4.txt|sed -i '5s/\t$//' RK4.txt"
  "row with an extra column|HEUN.txt|sed -i '8s/$/7\t/' HEUN.txt"
  "junk after the numbers|RK4.txt|sed -i '5s/.*/5abc\t75.8xyz\t0.5QQ\t/' RK4.txt"
  "not a number|RK4.txt|sed -i '7s/.*/7\t75.1\tnot-a-number\t/' RK4.txt"
  "invalid UTF-8 byte|HEUN.txt|printf '\377' >>HEUN.txt"
  "comment line|RK4.txt|sed -i '1i # a comment' RK4.txt"
  "blank line|HEUN.txt|sed -i '20a\\\\' HEUN.txt"
  "infinite error|RK4.txt|sed -i '3s/.*/3\t75.1\tinf\t/' RK4.txt"
  "negative error|RK4.txt|sed -i '3s/.*/3\t75.1\t-0.5\t/' RK4.txt"
  "exponent notation|HEUN.txt|sed -i '9s/.*/9\t75.1\t1e-3\t/' HEUN.txt"
  "row missing from n|HEUN.txt|sed -i '100d' HEUN.txt"
  "n with a leading zero|RK4.txt|sed -i '4s/^4/04/' RK4.txt"
  "no line break after the last row|RK4.txt|truncate -s -1 RK4.txt"
  "cut off mid-row, as a killed run leaves it|RK4.txt|head -c 300 ../tables/RK4.txt >RK4.txt"
  "too few rows to fit|RK4.txt|head -n 12 ../tables/RK4.txt >RK4.txt"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name table spoil <<<"$entry"
  folder=$work/case
  rm -rf "$folder" && mkdir "$folder" && cp "$work/tables/"*.txt "$folder/"
  (cd "$folder" && eval "$spoil")
  check "refused: $name ($table)" refused "$folder" "$table"
done

# A folder is only ever a folder: gnuplot reads a name that starts with "<"
# as a command and one that starts with "$" as a datablock.
mkdir "$work/names"
cd "$work/names" || exit 1
check "a '<command' folder that does not exist is refused" \
  refused '<touch PWNED; echo x' "RK4.txt"
check "... and runs no command" test ! -e PWNED
check "a '\$name' folder that does not exist is refused" refused '$tables' "RK4.txt"
for name in '<touch PWNED; echo x' '$tables' '|touch PWNED'; do
  mkdir -- "$name" && cp "$work/tables/"*.txt "$name/"
  check "folder '$name' is read as a folder" \
    bash -c 'gnuplot -c "$0" "$1" >/dev/null 2>&1 && test -s "$1/convergence.svg"' \
    "$script" "$name"
done
check "no command ran" test ! -e PWNED -a ! -e "$work/tables/PWNED"
cd "$work" || exit 1

# The picture is complete or absent.
mkdir "$work/blocked" && cp "$work/tables/"*.txt "$work/blocked/"
mkdir "$work/blocked/convergence.svg"
errors=$(gnuplot -c "$script" "$work/blocked" 2>&1 >/dev/null)
status=$?
check "directory in the way: exit 1 and the report says so" \
  test "$status" -eq 1 -a -n "$(grep -F 'convergence report: ' <<<"$errors" | grep -F convergence.svg)"
check "directory in the way: nothing else written" \
  test "$(files_in "$work/blocked")" = "HEUN.txt RK4.txt convergence.svg "

# A file system that holds the tables but not the picture (mounting needs
# root).
mkdir "$work/full"
if mount -t tmpfs -o size=1m report-test "$work/full" 2>/dev/null; then
  mounted=$work/full
  cp "$work/tables/"*.txt "$work/full/"
  echo "an older picture" >"$work/full/convergence.svg"
  errors=$(gnuplot -c "$script" "$work/full" 2>&1 >/dev/null)
  status=$?
  echo "  $errors"
  check "full disk: exit 1 and the report says so" \
    test "$status" -eq 1 -a -n "$(grep -F 'convergence report: ' <<<"$errors" | grep -F convergence.svg)"
  check "full disk: the older picture stays, no partial one is left" \
    test "$(files_in "$work/full")" = "HEUN.txt RK4.txt convergence.svg " -a \
    "$(cat "$work/full/convergence.svg")" = "an older picture"
else
  echo "skipped: full disk (cannot mount a tmpfs here)"
fi

summary
