#!/usr/bin/env bash
# Runs the host under valgrind's memcheck and fails on any memory error or anything definitely lost.
# The run itself must end as the app's runs do: status 1, with main's report.
#   memcheck.sh HOST [ARG...]
set -euo pipefail
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
valgrind --quiet --error-exitcode=99 --leak-check=full --show-leak-kinds=definite \
  --errors-for-leak-kinds=definite --log-file="$log" "$@" >/dev/null 2>&1 || status=$?
cat "$log"
if [[ $status -eq 99 ]]; then
  echo "FAIL: memcheck found errors or definite leaks"
  exit 1
fi
if [[ $status -ne 1 ]]; then
  echo "FAIL: the run ended with status $status, not 1"
  exit 1
fi
echo "memcheck clean"
