#!/usr/bin/env bash
# A table is done only once it would survive a power cut: its rows synced,
# the rename onto its name made, the folder synced, and only then the
# "[ Done ]" line. Seen through strace, which also makes each of those syncs
# fail in turn: a failure is reported on the table it belongs to and the
# study stops with status 1.
# Usage: durable_rename_test.sh PROGRAM STRACE
set -u
export LC_ALL=C
# shellcheck source=check.sh
source "$(dirname "$0")/check.sh"
program=$1
strace=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# LeakSanitizer needs ptrace itself, which strace holds (a sanitizer build).
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0

# The study's syncs, namings of an unnamed file, renames, folder opens and
# closing lines, in order.
events() {
  awk '
    /fsync\(/ { print "sync" }
    /linkat\(/ { print "name" }
    /rename(at2?)?\(/ { match($0, /"[A-Z0-9]+\.txt"/); print "rename " substr($0, RSTART + 1, RLENGTH - 2) }
    /openat\(AT_FDCWD, "\.", .*O_DIRECTORY/ { print "open folder" }
    /write\(1, "-----/ { print "done" }
  ' "$1" | tr '\n' ',' 
}

# run NAME [STRACE OPTIONS...]: the study in a folder of older tables.
run() {
  local name=$1
  shift
  mkdir -p "$work/$name"
  echo "an older RK4 table" >"$work/$name/RK4.txt"
  echo "an older HEUN table" >"$work/$name/HEUN.txt"
  (cd "$work/$name" &&
    "$strace" -o "../$name.trace" -e trace=openat,linkat,rename,renameat,renameat2,fsync,write,close \
      "$@" "$program" >"../$name.out" 2>"../$name.err")
  echo $? >"$work/$name.status"
}

run whole
check "a whole run exits 0" test "$(cat "$work/whole.status")" -eq 0
check "rows synced, named, renamed, folder synced, then done; for each table" test \
  "$(events "$work/whole.trace")" = \
  "sync,name,rename RK4.txt,open folder,sync,done,sync,name,rename HEUN.txt,open folder,sync,done,"

# table_is CASE TABLE older|new: what the case left at the table's name.
table_is() {
  local name=$1 table=$2 which=$3
  if [ "$which" = older ]; then
    check "sync ${name#sync} fails: $table is the older table" \
      test "$(cat "$work/$name/$table")" = "an older ${table%.txt} table"
  else
    check "sync ${name#sync} fails: $table is the new table" \
      cmp -s "$work/whole/$table" "$work/$name/$table"
  fi
}

# Each case: the fsync that fails, the one error line, and what RK4.txt and
# HEUN.txt hold afterwards.
cases=(
  "1|cannot write RK4.txt: Input/output error|older|older"
  "2|cannot sync the folder of RK4.txt: Input/output error|new|older"
  "3|cannot write HEUN.txt: Input/output error|new|older"
  "4|cannot sync the folder of HEUN.txt: Input/output error|new|new"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r which message rk4 heun <<<"$entry"
  name=sync$which
  run "$name" -e inject=fsync:error=EIO:when="$which"
  check "sync $which fails: exit 1" test "$(cat "$work/$name.status")" -eq 1
  check "sync $which fails: one line, '$message'" \
    test "$(cat "$work/$name.err")" = "convergence_study: $message"
  check "sync $which fails: no temporary file is left" \
    test "$(ls "$work/$name" | tr '\n' ' ')" = "HEUN.txt RK4.txt "
  table_is "$name" RK4.txt "$rk4"
  table_is "$name" HEUN.txt "$heun"
  done_lines=$(grep -c -- '\[ Done \]' "$work/$name.out")
  check "sync $which fails: a [ Done ] line only for each table before it" \
    test "$done_lines" -eq $(((which - 1) / 2))
done
# The Heun table's close failing, after its rows were synced (as a network
# file system may report a write only then): aimed at that close() by its
# place among the closes of a whole run.
heun_close=$(awk '
  /close\(/ { closes++ }
  /openat\(AT_FDCWD, "\.", .*O_TMPFILE/ { if (++tables == 2) { split($0, parts, "= "); table = parts[2] + 0 } }
  table != "" && $0 ~ "^close\\(" table "\\)" { print closes; exit }
' "$work/whole.trace")
check "the Heun table's close is found in the trace" test -n "$heun_close"
run closefails -e inject=close:error=EIO:when="${heun_close:-1}"
check "its close fails: exit 1" test "$(cat "$work/closefails.status")" -eq 1
check "its close fails: one line, 'cannot write HEUN.txt: Input/output error'" \
  test "$(cat "$work/closefails.err")" = "convergence_study: cannot write HEUN.txt: Input/output error"
check "its close fails: HEUN.txt is the older table" \
  test "$(cat "$work/closefails/HEUN.txt")" = "an older HEUN table"
check "its close fails: no temporary file is left" \
  test "$(ls "$work/closefails" | tr '\n' ' ')" = "HEUN.txt RK4.txt "

# A file system that cannot sync a folder says EINVAL: there the rename is
# as durable as it gets, and the study goes on as after a whole run.
run einval -e inject=fsync:error=EINVAL:when=2
check "folder sync refused with EINVAL: exit 0" test "$(cat "$work/einval.status")" -eq 0
check "folder sync refused with EINVAL: nothing on standard error" test ! -s "$work/einval.err"
check "folder sync refused with EINVAL: both tables new" \
  cmp -s "$work/whole/HEUN.txt" "$work/einval/HEUN.txt"
check "folder sync refused with EINVAL: the whole console" \
  cmp -s "$work/whole.out" "$work/einval.out"

# The first random name for the RK4 table is taken (EEXIST, as a file left
# by a killed run or another run's would make it): the study names it at
# its next attempt and goes on as after a whole run.
run taken -e inject=linkat:error=EEXIST:when=1
check "first name taken: exit 0" test "$(cat "$work/taken.status")" -eq 0
check "first name taken: that naming failed as injected, the next one took another name" \
  bash -c "grep -c 'linkat(.*EEXIST (File exists) (INJECTED)' '$work/taken.trace' | grep -qx 1 &&
    test \"\$(grep -o 'linkat([^)]*' '$work/taken.trace' | awk -F'\"' '{ print \$4 }' | sort -u | wc -l)\" -eq 3"
check "first name taken: both tables new" bash -c \
  "cmp -s '$work/whole/RK4.txt' '$work/taken/RK4.txt' && cmp -s '$work/whole/HEUN.txt' '$work/taken/HEUN.txt'"
check "first name taken: no temporary file is left" \
  test "$(ls -A "$work/taken" | tr '\n' ' ')" = "HEUN.txt RK4.txt "

# A file system without unnamed files: the study's attempts to make one (the
# first and third opens of its folder; the second and fourth are the folder
# syncs) fail as there, and it writes each table under a temporary name
# instead, the same way, past temporary files that killed runs left.
mkdir "$work/named"
for k in $(seq 1 100); do
  echo "left by a killed run" >"$work/named/RK4.txt.incomplete-$k"
  echo "left by a killed run" >"$work/named/HEUN.txt.incomplete-$k"
done
run named -P . -e inject=openat:error=EOPNOTSUPP:when=1..3+2
check "no unnamed files: exit 0" test "$(cat "$work/named.status")" -eq 0
check "no unnamed files: both attempts failed as injected" \
  test "$(grep -c 'O_TMPFILE.*EOPNOTSUPP (Operation not supported) (INJECTED)' "$work/named.trace")" -eq 2
check "no unnamed files: both tables new" bash -c \
  "cmp -s '$work/whole/RK4.txt' '$work/named/RK4.txt' && cmp -s '$work/whole/HEUN.txt' '$work/named/HEUN.txt'"
check "no unnamed files: only the earlier runs' temporary files are left" \
  test "$(find "$work/named" -mindepth 1 | wc -l)" -eq 202 -a \
  "$(find "$work/named" -mindepth 1 -name '*.incomplete-*' | wc -l)" -eq 200
summary
