#!/usr/bin/env bash
# A debugger sees the module the host loaded from its sealed copy: gdb stops at a breakpoint in
# the module's code and shows a backtrace through the module's functions.
#   gdb_test.sh HOST
set -euo pipefail
host=$1
command -v gdb >/dev/null || { echo "FAIL: gdb is needed"; exit 1; }
log=$(mktemp)
trap 'rm -f "$log"' EXIT
timeout -s KILL 120 gdb -nx -batch \
  -ex 'set breakpoint pending on' \
  -ex 'break corvalen::DefaultFirebaseOptions::currentPlatform' \
  -ex run -ex bt -ex 'info sharedlibrary' -ex kill \
  --args "$host" >"$log" 2>&1 </dev/null || true
failures=0
expect() {  # expect WHAT PATTERN
  grep -qE "$2" "$log" || { echo "FAIL: $1"; failures=$((failures + 1)); }
}
expect "no stop at the breakpoint in the module" '^Breakpoint 1, .*corvalen::DefaultFirebaseOptions::currentPlatform'
expect "the backtrace does not name main of the module" '^#[0-9]+ .*corvalen::main'
expect "the module is not listed with its symbols read" '^0x[0-9a-f]+ +0x[0-9a-f]+ +Yes( \(\*\))? +/proc/[0-9]+/fd/[0-9]+$'
if ((failures)); then
  cat "$log"
  exit 1
fi
echo "gdb stops in the module and shows its functions"
