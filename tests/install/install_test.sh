#!/usr/bin/env bash
# An installed corvalen is laid out in the GNU places and relocatable: installed under a prefix with spaces in it, it runs from any
# working directory and through a symbolic link from elsewhere, finds what it needs through $ORIGIN
# only, and a copy of the whole tree runs as well as the original.
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
prefix="$root/an install prefix/with spaces"
cmake --install "$build" --prefix "$prefix" >/dev/null

# An installed run prints exactly what a run of the bundle prints (whose text the host's tests check).
report=$("$build/bundle/corvalen" 2>&1 >/dev/null) || true
[[ -n $report ]] || { echo "FAIL: the bundle's run printed no report"; exit 1; }
failures=0
expect_run() {  # expect_run WHAT PROGRAM: runs PROGRAM from / and checks its output and status
  local what=$1 program=$2 status=0
  (cd / && "$program" >"$root/out" 2>"$root/err") || status=$?
  if [[ $status -ne 1 || -s $root/out || "$(cat "$root/err")" != "$report" ]]; then
    echo "FAIL: $what: status $status, stdout '$(cat "$root/out")', stderr '$(cat "$root/err")'"
    failures=$((failures + 1))
  fi
}

app_id=org.corvalen.Corvalen
for file in bin/corvalen lib/corvalen/libcorvalen_app.so "share/applications/$app_id.desktop" \
  "share/metainfo/$app_id.metainfo.xml" "share/icons/hicolor/scalable/apps/$app_id.svg" \
  share/man/man1/corvalen.1.gz share/bash-completion/completions/corvalen share/doc/corvalen/copyright \
  share/doc/corvalen/changelog.gz; do
  [[ -f $prefix/$file ]] || { echo "FAIL: $file is not installed; the tree:"; find "$prefix"; exit 1; }
done
[[ -x $prefix/bin/corvalen ]] || { echo "FAIL: bin/corvalen is not executable"; exit 1; }
# A private module, loaded and never run: readable by all, executable by none.
module_mode=$(stat -c %A "$prefix/lib/corvalen/libcorvalen_app.so")
[[ $module_mode == -rw-r--r-- ]] || { echo "FAIL: the module is installed as $module_mode, not -rw-r--r--"; exit 1; }

expect_run "installed host" "$prefix/bin/corvalen"

mkdir -p "$root/elsewhere"
ln -s "$prefix/bin/corvalen" "$root/elsewhere/corvalen"
expect_run "through a symbolic link" "$root/elsewhere/corvalen"

cp -a "$prefix" "$root/copied"
rm -rf "$prefix"
expect_run "copied tree, original gone" "$root/copied/bin/corvalen"

# Search paths, where there are any, are relative to $ORIGIN, with no empty entries (which would
# mean the working directory).
while IFS= read -r -d '' file; do
  [[ $(head -c 4 "$file") == $'\x7fELF' ]] || continue
  paths=$(readelf -dW "$file" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\2/p')
  [[ -z $paths ]] && continue
  IFS=: read -r -a entries <<<"$paths:"
  for entry in "${entries[@]}"; do
    if [[ $entry != '$ORIGIN'* ]]; then
      echo "FAIL: $file has search path entry '$entry' in '$paths'"
      failures=$((failures + 1))
    fi
  done
done < <(find "$root/copied" -type f -print0)

# A stripped install keeps a module whose stamp verifies: strip rewrites only what the loader
# never reads.
stripped="$root/stripped prefix"
cmake --install "$build" --prefix "$stripped" --strip >/dev/null
if readelf -SW "$stripped/lib/corvalen/libcorvalen_app.so" | grep -q '\.symtab'; then
  echo "FAIL: cmake --install --strip left the module's symbol table"
  failures=$((failures + 1))
fi
expect_run "stripped install" "$stripped/bin/corvalen"

if ((failures)); then
  exit 1
fi
echo "installed tree is relocatable"
