#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# tavek-tpm-sim(1) renders without a warning and describes every option
# that the command's --help lists.
#   manual_test.sh RUN PAGE
set -uo pipefail
run=${1:?usage: manual_test.sh RUN PAGE} page=${2:?usage: manual_test.sh RUN PAGE}
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

[[ -s $page ]] || { echo "FAIL: no manual page $page" >&2; exit 1; }
warnings=$(groff -ww -z -man "$page" 2>&1 >/dev/null) || fail "groff failed on $page"
[[ -z $warnings ]] || fail "groff warns: $warnings"
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man failed on $page"
[[ -z $warnings ]] || fail "man warns: $warnings"

# Option entries of the OPTIONS section: lines at seven spaces starting "-".
text=$(MANWIDTH=200 man -l "$page" 2>/dev/null | col -bx)
documented=$(awk '/^OPTIONS/ { on = 1; next } /^[^ \t]/ { on = 0 } on && /^       -/' <<<"$text")
mapfile -t options < <("$run" --help | grep -o -- '--[a-z0-9][a-z0-9-]*\|-[a-z]\b' | sort -u)
((${#options[@]} >= 10)) || fail "could not read the options from --help: ${options[*]}"
for option in "${options[@]}"; do
    grep -qE -- "(^| )$option( |,|\$)" <<<"$documented" || fail "tavek-tpm-sim(1) does not describe $option (add it to OPTIONS in man/tavek-tpm-sim.1.scd)"
done

((failures == 0)) && echo PASS
exit $((failures > 0))
