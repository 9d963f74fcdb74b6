#!/usr/bin/env bash
# The built manual page, rendered by man as a reader's terminal shows it, at several widths: no
# line ends inside the name of an option or a file (`--ver-` and `sion`, `io_ur-` and `ing`,
# `cor-` and `valen-module-stamp`), where a reader who copies the name would copy the hyphen too.
# A line that ends in a hyphen is a break inside a name when the word it ends, joined to the next
# line's first (less the punctuation after it), starts with `-` or `corvalen` or holds a `/`, `_`
# or `.`. Skipped (77) where man is missing.
#   manual_page_breaks_test.sh PAGE
set -uo pipefail
page=$1
command -v man >/dev/null || { echo "SKIP: man is not installed"; exit 77; }
[[ -r $page ]] || { echo "FAIL: $page cannot be read"; exit 1; }
failures=0

for width in 40 50 60 72 80 100 120; do
  rendered=$(LC_ALL=C.UTF-8 MANWIDTH=$width man --local-file "$page" 2>&1) ||
    { echo "FAIL: man cannot render $page at $width columns: $rendered"; exit 1; }
  # Each line that ends in a hyphen (ASCII, or groff's U+2010 or U+2212), with the next line's
  # first word: "LINE<TAB>FRAGMENT<TAB>REST".
  breaks=$(LC_ALL=C.UTF-8 awk '
    previous != "" { split($0, words, " "); print number "\t" previous "\t" words[1]; previous = "" }
    /(-|\xe2\x80\x90|\xe2\x88\x92)$/ { count = split($0, words, " "); previous = words[count]; number = NR }
  ' <<<"$rendered")
  while IFS=$'\t' read -r line fragment rest; do
    [[ -n $line ]] || continue
    word=${fragment#[\(\[\"\'\`]}
    while [[ $rest == *[,.\;:\)\]\"\'] ]]; do rest=${rest%?}; done  # the sentence's, not the name's
    joined=${word%?}$rest
    if [[ $joined == -* || $joined == *[/_.]* || $joined == corvalen* ]]; then
      echo "FAIL: at $width columns, line $line breaks a name: '$fragment' / '$rest'"
      failures=$((failures + 1))
    fi
  done <<<"$breaks"
done

((failures == 0)) || exit 1
echo "no option or file name breaks at a line end"
