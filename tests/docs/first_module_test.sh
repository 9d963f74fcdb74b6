#!/usr/bin/env bash
# Follows docs/module.md as a reader would: runs its marked commands (```sh step=NAME), as they
# stand, from a copy of the tree's top whose path holds a blank, and checks what the text says
# they do: the module it builds runs, crashes in main, and its offset leads addr2line to the
# example's marked line; a confined crash leaves no core file where an unconfined one does.
#   first_module_test.sh SOURCE_DIR BUILD_DIR SANITIZED
# SANITIZED is ON in a sanitizer build, whose own handler takes the crash: only building and
# running are followed there.
set -euo pipefail
source_dir=$1 build_dir=$2 sanitized=${3:-OFF}
tutorial=$source_dir/docs/module.md
example=$source_dir/docs/examples/first_module.cpp
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
top="$work/my projects/corvalen"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The lines of the tutorial's fenced block whose info string is INFO ("sh step=build").
block() {
  awk -v info="$1" '$0 == "```" info { inside = 1; next } inside && /^```/ { exit } inside { print }' "$tutorial"
}
# Runs the block of step NAME in the tree's top, its output in NAME.out and NAME.err; prints its status.
run_step() {
  local commands status=0
  commands=$(block "sh step=$1")
  [[ -n $commands ]] || { fail "docs/module.md has no step '$1'"; echo 0; return; }
  (cd "$top" && bash -euo pipefail -c "${2:-}$commands") >"$work/$1.out" 2>"$work/$1.err" || status=$?
  echo "$status"
}
# The files of the tree's top that are not the tree's own: what a run left there.
left_behind() { find "$top" -mindepth 1 -maxdepth 1 -newer "$work/mark" ! -name first_module.so -printf '%f\n'; }

# The tree's top as a reader has it after the quick start: the sources, and build/default.
mkdir -p "$top/build"
for entry in "$source_dir"/*; do
  [[ $(basename "$entry") == build ]] || ln -s "$entry" "$top/$(basename "$entry")"
done
ln -s "$build_dir" "$top/build/default"

# What the tutorial shows of the example is the example's own code.
shown=$(block cpp)
[[ -n $shown ]] || fail "docs/module.md shows no code"
while IFS= read -r line; do
  [[ -z $line ]] || grep -qxF -- "$line" "$example" || fail "docs/module.md shows a line the example does not have: $line"
done <<<"$shown"

status=$(run_step build)
((status == 0)) || { fail "the build step failed with status $status: $(cat "$work/build.err")"; exit 1; }
status=$(run_step run)
[[ $status == 0 && $(cat "$work/run.out") == "hello from my first module" && ! -s $work/run.err ]] ||
  fail "the module did not run: status $status, stdout '$(cat "$work/run.out")', stderr '$(cat "$work/run.err")'"

if [[ $sanitized == ON ]]; then
  ((failures == 0)) && echo "docs/module.md builds and runs its module (its crash is the sanitizer's here)"
  exit $((failures > 0))
fi

# Whether a core file would show here: a pattern that names a file in the working folder, a limit
# that the tutorial's ulimit can raise, and a kernel with Landlock (without it, a confined crash
# leaves its core as an unconfined one does).
landlock_abi() { python3 -c 'import ctypes; print(ctypes.CDLL(None).syscall(444, None, 0, 1))' 2>/dev/null || echo -1; }
cores=no
if [[ $(cat /proc/sys/kernel/core_pattern) != [\|/]* && $(ulimit -H -c) == unlimited && $(landlock_abi) -gt 0 ]]; then
  ulimit -c unlimited
  cores=yes
fi

# Confined: the crash line, and no core file.
touch "$work/mark"
status=$(run_step crash)
crash_line=$(cat "$work/crash.err")
[[ $status == 139 && $crash_line == "corvalen: crashed in main: Segmentation fault (SIGSEGV) at "*first_module.so*+0x*", accessing 0x0" &&
   $crash_line != *$'\n'* ]] || fail "the crash: status $status, standard error '$crash_line'"
if [[ $cores == yes && -n $(left_behind) ]]; then
  fail "a confined crash left a file behind: $(left_behind)"
fi

# The offset after the '+' of the crash line, given to the tutorial's addr2line in place of its own.
offset=$(sed -n 's/.*+\(0x[0-9a-f][0-9a-f]*\) .*/\1/p' <<<"$crash_line")
[[ -n $offset ]] || fail "no offset in the crash line '$crash_line'"
commands=$(block "sh step=addr2line")
[[ $commands == addr2line*0x* ]] || fail "the addr2line step gives no offset: $commands"
(cd "$top" && bash -c "${commands% 0x*} $offset") >"$work/addr2line.out" 2>&1 || fail "addr2line failed: $(cat "$work/addr2line.out")"
# The line marked in the example, the one the tutorial shows, and addr2line's, its path taken whole.
marked=$(grep -n '// the crash line leads here' "$example" | cut -d: -f1)
mapfile -t expected < <(block "text output=addr2line")
mapfile -t actual <"$work/addr2line.out"
[[ ${expected[1]:-} == */docs/examples/first_module.cpp:"$marked" ]] ||
  fail "docs/module.md shows '${expected[1]:-}', and the example's crash is at line $marked"
[[ ${actual[0]:-} == "${expected[0]:-}" && ${actual[1]:-} == */docs/examples/first_module.cpp:"$marked" &&
   -f ${actual[1]%:*} ]] ||
  fail "addr2line $offset: expected '${expected[0]:-}' at first_module.cpp:$marked, got '${actual[*]}'"

# Unconfined, with the step's own ulimit: the crash, and a core file, unless the kernel keeps it
# for its own reasons; then a confined crash's lack of one above showed nothing.
if [[ $(ulimit -H -c) == unlimited ]]; then
  touch "$work/mark"
  status=$(run_step core)
  [[ $status == 139 ]] || fail "the unconfined crash: status $status, standard error '$(cat "$work/core.err")'"
  [[ $cores == no || -n $(left_behind) ]] || echo "note: the unconfined crash left no core here either"
fi

((failures == 0)) || exit 1
echo "docs/module.md builds, runs and crashes its module, and addr2line finds the line"
