#!/usr/bin/env bash
# The debug information names the sources as the folders of one release: every path it names under
# PREFIX (/usr/src/debug/corvalen-VERSION) is a file or folder of the sources (SOURCE), and every
# one under PREFIX/build one of the build (BUILD), the generated sources among them. The build
# folder lies inside the source folder, so a build named from the source folder's map alone would
# show as PREFIX/build/package/..., which neither holds.
#   debug_sources_test.sh PREFIX SOURCE BUILD DEBUG_FILE...
set -euo pipefail
prefix=$1 source=$2 build=$3
shift 3
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

generated=0
for debug_file in "$@"; do
  # Each string of the sections that hold the names of files and folders, whole, blanks and all:
  # readelf prints it after its offset, "  [  offset]  string".
  mapfile -t strings < <(readelf -z -p .debug_line_str -p .debug_str "$debug_file" 2>/dev/null |
    sed -n 's/^ *\[ *[0-9a-f]*\]  //p' | sort -u)
  named=0
  for path in "${strings[@]}"; do
    [[ $path == "$prefix" || $path == "$prefix"/* ]] || continue
    named=$((named + 1))
    rest=${path#"$prefix"}
    if [[ $rest == /build || $rest == /build/* ]]; then
      in_tree=$build${rest#/build}
      [[ -f $in_tree ]] && generated=$((generated + 1))
    else
      in_tree=$source$rest
    fi
    [[ -e $in_tree ]] || fail "$debug_file names '$path', which is nowhere in the sources or the build ('$in_tree')"
  done
  ((named)) || fail "$debug_file names no source under $prefix"
done
((generated)) || fail "no debug file names a source of the build's under $prefix/build"
if ((failures)); then
  exit 1
fi
echo "the debug information names the sources and the build as the folders of one release"
