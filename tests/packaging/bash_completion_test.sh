#!/usr/bin/env bash
# corvalen's bash completion, driven as bash drives it, without a terminal: the completion file is
# sourced, the function that `complete -p corvalen` names is called with the words, the word
# index and the line that bash gives it (COMP_WORDS, COMP_CWORD, COMP_LINE, COMP_POINT), and what
# it leaves in COMPREPLY is checked. The options it completes are those that the built
# `corvalen --help` lists, so that an option added to the help and not to the completion fails here.
#   bash_completion_test.sh HOST COMPLETION_FILE
set -uo pipefail
host=$1
completion=$2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# compopt works only while readline completes; here it records what it was asked.
compopt_calls=""
compopt() { compopt_calls+="$*;"; }

# shellcheck source=/dev/null
source "$completion" || { echo "FAIL: $completion cannot be sourced"; exit 1; }
registration=$(complete -p corvalen 2>/dev/null) || { echo "FAIL: $completion registers nothing for corvalen"; exit 1; }
function=$(sed -n 's/.*-F \([^ ]*\) .*/\1/p' <<<"$registration")
[[ -n $function ]] || { echo "FAIL: the registration '$registration' names no function"; exit 1; }

# complete WORD...: completes the last word of `WORD...` (an empty last word: after a space), as
# bash splits the line, and prints what is offered, sorted, one a line.
complete_words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="${COMP_WORDS[*]}"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  compopt_calls=""
  local previous=""
  ((COMP_CWORD > 0)) && previous=${COMP_WORDS[COMP_CWORD - 1]}
  "$function" corvalen "${COMP_WORDS[COMP_CWORD]}" "$previous"
  ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
}

# expect DESCRIPTION EXPECTED WORD...: EXPECTED is the offer, one a line, sorted.
expect() {
  local what=$1 want=$2
  shift 2
  local got
  got=$(complete_words "$@")
  [[ $got == "$want" ]] || fail "$what: offered '${got//$'\n'/ | }', not '${want//$'\n'/ | }'"
}

echo "== the options are those of corvalen --help"
help=$("$host" --help) || { echo "FAIL: $host --help failed"; exit 1; }
# The help's option lines ("  -h, --help       print ..."): each option before the description.
from_help=$(sed -n 's/^  \(-[^ ].*[^ ]\)  .*/\1/p; s/^  \(-[^ ]*\)$/\1/p' <<<"$help" |
  tr ',' '\n' | awk '{print $1}' | grep -v '^$')
[[ -n $from_help ]] || { echo "FAIL: no option lines in the help:"; echo "$help"; exit 1; }
# `--` ends the options whether or not the help lists it.
want_options=$(printf '%s\n' $from_help -- | LC_ALL=C sort -u)
expect "after corvalen" "$want_options" corvalen ""
expect "after corvalen -" "$want_options" corvalen -
# The word `--` being completed is no `--` before it: it offers the long options, itself among them.
expect "corvalen --" "$(grep -- '^--' <<<"$want_options")" corvalen --
expect "--n" $'--no-confine\n--notify' corvalen --n
expect "--mod" "--module" corvalen --mod
expect "after another option" $'--no-confine\n--notify' corvalen --notify --n
expect "an unknown prefix" "" corvalen -x
expect "after --" "" corvalen -- ""
expect "an option after --" "" corvalen --notify -- --mo

echo "== --module completes shared objects and folders first, every file when no shared object matches"
files=$(mktemp -d)
trap 'rm -rf "$files"' EXIT
mkdir "$files/sub dir" "$files/more.so.d"
touch "$files/lib app.so" "$files/other.so" "$files/notes.txt" "$files/nothing"
cd "$files" || exit 1
expect "--module, every shared object and folder" $'lib app.so\nmore.so.d\nother.so\nsub dir' corvalen --module ""
complete_words corvalen --module o >/dev/null
[[ $compopt_calls == *"-o filenames"* ]] || fail "--module does not complete as file names (compopt: '$compopt_calls')"
expect "--module o" "other.so" corvalen --module o
expect "--module n, no shared object: every file" $'notes.txt\nnothing' corvalen --module n
expect "--module s, only a folder: every file" "sub dir" corvalen --module s
expect "--module --n is a path" "" corvalen --module --n
expect "--module PATH then options" $'--no-confine\n--notify' corvalen --module other.so --n
expect "--module=, split at =" $'lib app.so\nmore.so.d\nother.so\nsub dir' corvalen --module =
expect "--module=o, split at =" "other.so" corvalen --module = o
expect "--module=o, as one word" "--module=other.so" corvalen --module=o
expect "--module=sub/" "" corvalen --module=sub/
touch "sub dir/inner.so"
expect "a path in a folder" "sub dir/inner.so" corvalen --module "sub dir/"
# A blank that starts or ends a name is part of it: " lead.so" is a shared object, "trail.so " is
# none, and each is offered whole.
mkdir "$files/blanks"
touch "$files/blanks/ lead.so" "$files/blanks/trail.so "
cd "$files/blanks" || exit 1
expect "a shared object whose name starts with a blank" " lead.so" corvalen --module ""
expect "a file whose name ends with a blank" "trail.so " corvalen --module t

if ((failures)); then
  exit 1
fi
echo "the completion offers every option of the help, and modules after --module"
