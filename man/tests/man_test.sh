#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The manual pages render without a single warning (groff -ww and man-db's
# own checks), and tavek-tpm(1) keeps up with the program: every command that
# `tavek-tpm --help` lists has its own subsection, and every option that
# `tavek-tpm COMMAND --help` lists is described in that subsection.
#
#   man_test.sh TAVEK_TPM PAGE...
set -euo pipefail
tool=$1
shift
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

for page in "$@"; do
  [ -s "$page" ] || { fail "$page is missing or empty"; continue; }
  warnings=$(groff -ww -z -man "$page" 2>&1 >/dev/null) || fail "groff failed on $page"
  [ -z "$warnings" ] || fail "groff warns about $page: $warnings"
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man failed on $page"
  [ -z "$warnings" ] || fail "man warns about $page: $warnings"
done

page1=''
for page in "$@"; do
  case $page in *.1) page1=$page ;; esac
done
[ -n "$page1" ] || { echo "FAIL: no section-1 page given" >&2; exit 1; }
# Plain text, one subsection per command: "   name" at three spaces.
text=$(MANWIDTH=200 man -l "$page1" 2>/dev/null | col -bx)

section_of() {
  awk -v name="$1" '
    /^   [^ ]/ { inside = ($0 == "   " name) ; next }
    /^[^ ]/ { inside = 0 }
    inside' <<<"$text"
}

mapfile -t commands < <("$tool" --help | awk '/^commands:/ { on = 1; next } on && /^  [a-z]/ { print $1 } on && /^$/ { exit }')
[ "${#commands[@]}" -ge 11 ] || fail "could not read the commands from tavek-tpm --help: ${commands[*]}"
for command in "${commands[@]}"; do
  body=$(section_of "$command")
  if [ -z "$body" ]; then
    fail "tavek-tpm(1) has no subsection for the command $command"
    continue
  fi
  grep -qF "tavek-tpm $command" <<<"$body" || fail "tavek-tpm(1): $command has no synopsis line"
  mapfile -t options < <("$tool" "$command" --help | awk '/^options:/ { on = 1; next } on && /^  --/ { print $1 } on && /^$/ { exit }')
  for option in "${options[@]}"; do
    case $option in
    --help | --plugin) continue ;; # global options, described once
    esac
    grep -qe "$option" <<<"$body" || fail "tavek-tpm(1): $command does not describe $option"
  done
done

[ "$failures" -eq 0 ] || exit 1
echo "manual pages: ${#commands[@]} commands checked, no warnings"
