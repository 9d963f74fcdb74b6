#!/usr/bin/env bash
# A debug package serves gdb by build ID alone: the host and the module of a package, unpacked into
# ROOT with its debug package, are run under gdb until the module's main calls into the host, and a
# core of the process is taken there. Then gdb, given the core, the stripped host, the stripped
# module (where the core shows it loaded) and the debug package's folder as its debug-file-directory
# but no debug file by name, must name the host's and the module's functions with their source
# lines; each binary's debug file must be where its build ID says.
#   debug_package_test.sh ROOT
set -euo pipefail
root=$1
host=$root/usr/bin/corvalen
module=$root/usr/lib/corvalen/libcorvalen_app.so
debug=$root/usr/lib/debug
command -v gdb >/dev/null || { echo "FAIL: gdb is needed"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

for binary in "$host" "$module"; do
  id=$(readelf --notes "$binary" | sed -n 's/^ *Build ID: \([0-9a-f]*\)$/\1/p')
  [[ -n $id ]] || { fail "$binary has no build ID"; continue; }
  [[ -f $debug/.build-id/${id:0:2}/${id:2}.debug ]] || fail "no debug file for $binary (build ID $id) under $debug/.build-id/"
  if readelf --section-headers "$binary" | grep -qE '\.debug_info|\.symtab'; then fail "$binary is not stripped"; fi
done

# The run stops where the module's main first calls the host (a symbol the host exports, so the
# stop needs no debug file; none is offered to this gdb), with both on the stack.
mkdir "$work/none"
(cd "$work" && timeout -s KILL 120 gdb -nx -batch -ex "set debug-file-directory $work/none" \
  -ex 'break _ZN8corvalen7toolkit10AppBinding17ensureInitializedEv' -ex run -ex "gcore $work/core" -ex kill \
  --args "$host" >"$work/run.log" 2>&1 </dev/null) || true
[[ -s $work/core ]] || { cat "$work/run.log"; echo "FAIL: gdb took no core of the packaged host"; exit 1; }

# The core names the module by its memory file, which is gone: the module is given by hand where
# the core shows its first mapping, as the README's debugging section says, and its debug file is
# found by the build ID the stripped module carries.
# gdb splits the paths that `file` and `add-symbol-file` take at blanks unless they are quoted;
# `set debug-file-directory`, `gcore` and `core-file` take the rest of their line as it is.
on_core() {  # on_core COMMAND...: gdb's output for the commands on the core
  local arguments=()
  for command in "$@"; do arguments+=(-ex "$command"); done
  timeout -s KILL 60 gdb -nx -batch -ex "set debug-file-directory $debug" -ex "file \"$host\"" \
    -ex "core-file $work/core" "${arguments[@]}" 2>&1 </dev/null
}
start=$(on_core 'info proc mappings' | awk '$1 ~ /^0x/ && /\/memfd:libcorvalen_app\.so/ {print $1; exit}')
[[ -n $start ]] || fail "the core shows no mapping of the module"
on_core "add-symbol-file \"$module\" -o ${start:-0}" bt >"$work/bt.log"
expect() {  # expect WHAT PATTERN
  grep -qE "$2" "$work/bt.log" || fail "$1"
}
expect "the backtrace does not name the module's main on its source line" \
  '^#[0-9]+ .* in corvalen::main\(.*\) .*at /usr/src/debug/corvalen-[0-9.]+/client/main\.cpp:[0-9]+$'
expect "the backtrace does not name the host's run on its source line" \
  '^#[0-9]+ .* in corvalen::host::run \(.*\) at /usr/src/debug/corvalen-[0-9.]+/host/run\.cpp:[0-9]+$'
expect "the backtrace does not name the host's function the module called" \
  '^#0 +corvalen::toolkit::AppBinding::ensureInitialized \(\) at .*/platform/toolkit/app_binding\.cpp:[0-9]+$'
if ((failures)); then
  cat "$work/bt.log"
  exit 1
fi
echo "gdb names the host's and the module's functions in a core, by build ID alone"
