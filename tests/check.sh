# shellcheck shell=bash
# Shared by the shell tests: `check DESCRIPTION COMMAND...` runs the command
# and counts it as passed or failed; `summary` prints the closing count and
# fails where anything did.
passes=0
failures=0

check() {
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

summary() {
  echo "$passes passed, $failures failed"
  [ "$failures" -eq 0 ]
}
