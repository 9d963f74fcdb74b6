#!/usr/bin/env bash
# The manual page is dated by the release, not by the build: its date is that of the newest entry
# of the changelog, or the day of SOURCE_DATE_EPOCH when the builder gave one, whatever day the
# build ran and in whatever time zone.
#   manual_page_date_test.sh MANUAL_PAGE CHANGELOG [BUILDERS_SOURCE_DATE_EPOCH]
set -euo pipefail
manual=$1
changelog=$2
given=${3:-}
if [[ -n $given ]]; then
  want=$(date -u -d "@$given" +%Y-%m-%d)
  from="SOURCE_DATE_EPOCH=$given"
else
  # The newest entry is the first; its trailer ends with its date: " -- NAME <MAIL>  DATE".
  released=$(sed -n 's/^ -- .*  \(.*\)$/\1/p' "$changelog" | head -n 1)
  [[ -n $released ]] || { echo "FAIL: $changelog has no entry with a date"; exit 1; }
  want=$(date -u -d "$released" +%Y-%m-%d)
  from="the newest entry of $changelog ($released)"
fi
header=$(head -n 1 "$manual")
[[ $header =~ ^\.TH\ [A-Z]+\ [0-9]\ \"([^\"]*)\" ]] || { echo "FAIL: $manual begins '$header', no .TH line"; exit 1; }
dated=${BASH_REMATCH[1]}
if [[ $dated != "$want" ]]; then
  echo "FAIL: $manual is dated $dated; $from makes it $want (today is $(date -u +%Y-%m-%d))"
  exit 1
fi
echo "the manual page is dated $dated, as $from"
