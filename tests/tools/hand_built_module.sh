#!/usr/bin/env bash
# A module built by hand against the platform's headers, as docs/run.md says, then stamped with
# the build's tool, is one the host runs.
#   hand_built_module.sh CXX SOURCE_DIR STAMP_TOOL HOST
set -euo pipefail
cxx=$1 include=$2 stamp=$3 host=$4
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cat >"$dir/hello.cpp" <<'SOURCE'
#include "platform/abi/module_abi.hpp"
#include "platform/console/console.hpp"

namespace {
corvalen::async::Task<> hello() {
  corvalen::console::printLine(corvalen::console::Stream::kOut, "hello from a module built by hand");
  co_return;
}
}  // namespace

CORVALEN_MODULE(nullptr, &hello);
SOURCE
"$cxx" -std=c++20 -fPIC -shared -I "$include" "$dir/hello.cpp" -o "$dir/hello.so"
status=0
"$host" --module "$dir/hello.so" >"$dir/out" 2>"$dir/err" || status=$?
[[ $status -eq 2 && $(cat "$dir/err") == *"it carries no corvalen checksum"* ]] || {
  echo "FAIL: an unstamped module was not refused: status $status, $(cat "$dir/err")"; exit 1; }
"$stamp" "$dir/hello.so"
status=0
"$host" --module "$dir/hello.so" >"$dir/out" 2>"$dir/err" || status=$?
if [[ $status -ne 0 || $(cat "$dir/out") != "hello from a module built by hand" || -s $dir/err ]]; then
  echo "FAIL: status $status, stdout '$(cat "$dir/out")', stderr '$(cat "$dir/err")'"
  exit 1
fi
echo "a module built by hand and stamped runs"
