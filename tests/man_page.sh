#!/bin/sh
# Renders the manual page as man does and fails on any groff warning or error.
#   sh tests/man_page.sh doc/kavrin.1
page=${1:?usage: man_page.sh PAGE}
if ! command -v groff >/dev/null 2>&1; then
  echo "groff is not installed (Debian: groff-base): skipped"
  exit 77
fi
status=0
for device in ps utf8; do
  out=$(groff -man -ww -z -T"$device" "$page" 2>&1) || status=1
  if [ -n "$out" ]; then
    printf 'groff -man -ww -T%s %s:\n%s\n' "$device" "$page" "$out"
    status=1
  fi
done
exit $status
