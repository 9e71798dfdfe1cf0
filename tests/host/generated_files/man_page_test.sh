#!/usr/bin/env bash
# The man page as man shows it 80 columns wide: no line runs past the page (the doctor's
# section is the include file packaging/doctor_section.cmake writes), and the doctor's options
# are there. Exit 77 (skipped) without man.
# Usage: man_page_test.sh MAN_PAGE_GZ
set -uo pipefail
command -v man > /dev/null || { echo "no man here"; exit 77; }
page=$(MANWIDTH=80 MAN_KEEP_FORMATTING= man -l "$1" 2> /dev/null | col -b) || { echo "FAIL man -l $1"; exit 1; }
failures=0
long=$(awk 'length($0) > 80 { print length($0) ": " $0 }' <<<"$page")
if [ -n "$long" ]; then
  echo "FAIL lines longer than 80 columns:"
  printf '%s\n' "$long" | sed 's/^/     /'
  failures=$((failures + 1))
else
  echo "ok   every line within 80 columns"
fi
doctor=$(sed -n '/^DOCTOR/,/^[A-Z]/p' <<<"$page")
for option in "-p,--port PATH" "--json -"; do
  if grep -q -- "^ *$option" <<<"$doctor"; then echo "ok   doctor: $option"; else echo "FAIL doctor: $option"; failures=$((failures + 1)); fi
done
[ $failures = 0 ]
