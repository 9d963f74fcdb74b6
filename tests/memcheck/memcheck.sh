#!/usr/bin/env bash
# Runs the host under valgrind's memcheck and fails on any memory error or anything definitely lost.
# The run itself must end as the app's runs do: status 1, with main's report. Valgrind must have
# followed every system call of the run.
#   memcheck.sh HOST [ARG...]
set -euo pipefail
log=$(mktemp)
trap 'rm -f "$log"' EXIT
host=$1
shift
status=0
# --no-confine: valgrind 3.19 knows none of Landlock's system calls. It would fail the first with
# ENOSYS, so the run would go on unconfined all the same, and warn about it in the log.
valgrind --quiet --error-exitcode=99 --leak-check=full --show-leak-kinds=definite \
  --errors-for-leak-kinds=definite --log-file="$log" "$host" --no-confine "$@" >/dev/null 2>&1 || status=$?
cat "$log"
if grep -q "unhandled .* syscall" "$log"; then
  echo "FAIL: the run made a system call valgrind does not know"
  exit 1
fi
if [[ $status -eq 99 ]]; then
  echo "FAIL: memcheck found errors or definite leaks"
  exit 1
fi
if [[ $status -ne 1 ]]; then
  echo "FAIL: the run ended with status $status, not 1"
  exit 1
fi
echo "memcheck clean"
