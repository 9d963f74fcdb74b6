#!/usr/bin/env bash
# The host and the module are built as Debian hardens its packages: full RELRO (a GNU_RELRO segment
# and binding at start), stack protector, source fortification, and a position-independent host.
#   hardening_test.sh BUILD_DIR HOST MODULE
# Fortification shows in an object only where it calls a checked libc function (`__*_chk`); where
# it calls none, the compile commands that built it must say -D_FORTIFY_SOURCE=2 with optimisation.
set -euo pipefail
build=$1 host=$2 module=$3
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

check_object() {  # check_object FILE SOURCE_DIR...
  local file=$1 name
  name=$(basename "$file")
  shift
  readelf -lW "$file" | grep -q 'GNU_RELRO' || fail "$name has no GNU_RELRO segment (no -z relro)"
  readelf -dW "$file" | grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' || fail "$name does not bind at start (no -z now)"
  local imports
  imports=$(nm -D --undefined-only "$file" | awk '{ print $2 }')
  grep -q '^__stack_chk_fail@' <<<"$imports" || fail "$name has no stack protector (no __stack_chk_fail)"
  if ! grep -q '^__[a-z0-9_]*_chk@' <<<"$imports"; then
    local dir
    for dir in "$@"; do
      # Every compile command of a source under DIR must fortify, and optimise for it to work.
      python3 - "$build/compile_commands.json" "$dir" <<'PY' || fail "$name: sources under $dir are not fortified"
import json, sys
commands = [c for c in json.load(open(sys.argv[1])) if c["file"].startswith(sys.argv[2] + "/")]
bad = [c["file"] for c in commands
       if "-D_FORTIFY_SOURCE=2" not in c["command"] or not any(o in c["command"].split() for o in ("-O2", "-O3", "-Os"))]
sys.exit(1 if not commands or bad else 0)
PY
    done
  fi
}

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
check_object "$host" "$source_dir/host" "$source_dir/platform"
# The module's plug-ins are headers, compiled into the registration table generated in the build.
check_object "$module" "$source_dir/client" "$build/client"
readelf -hW "$host" | grep -Eq 'Type:\s+DYN' || fail "$(basename "$host") is not a position-independent executable"
readelf -dW "$host" | grep -q 'PIE' || fail "$(basename "$host") is not marked PIE"

if ((failures)); then
  exit 1
fi
echo "host and module are hardened"
