#!/usr/bin/env bash
# The host's folders, one concern each, include one another only downwards, in the order that
# host/CMakeLists.txt adds them: so that no two of them include each other.
#   folders_test.sh SOURCE_DIR
set -euo pipefail
cd "$1/host"
mapfile -t order < <(sed -n 's/^add_subdirectory(\(.*\))$/\1/p' CMakeLists.txt)
((${#order[@]})) || { echo "FAIL: host/CMakeLists.txt adds no folder"; exit 1; }
failed=0
for ((i = 0; i < ${#order[@]}; ++i)); do
  folder=${order[i]}
  [[ -d $folder ]] || { echo "FAIL: host/$folder is added but missing"; failed=1; continue; }
  # The folders that this one may include: those after it.
  allowed=" ${order[*]:i+1} "
  while IFS= read -r included; do
    [[ $included == "$folder" || $allowed == *" $included "* ]] && continue
    echo "FAIL: host/$folder includes host/$included, which is not below it"
    failed=1
  done < <(grep -rhoE '#include "host/[a-z_]+/' "$folder" | sed -E 's|#include "host/([a-z_]+)/|\1|' | sort -u)
done
for entry in */; do
  [[ " ${order[*]} " == *" ${entry%/} "* ]] || { echo "FAIL: host/${entry%/} is not added by host/CMakeLists.txt"; failed=1; }
done
exit "$failed"
