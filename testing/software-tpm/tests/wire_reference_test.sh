#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# The wire logs of a fixed run (wire_reference_run.sh: faults, mutations,
# warnings, the NV buffer, a forged answer, latency; layouts both and tpm0)
# are byte for byte those in wire_reference/, timestamps aside, and hold the
# daemon to the same behaviour. They are recorded again (--record) only for
# a change of the logs that is meant: the last, tpmrm0 as the kernel's
# resource manager (its spaces and swaps, and the driver's retry).
#   wire_reference_test.sh RUN [--record]
set -uo pipefail
run=${1:?usage: wire_reference_test.sh RUN [--record]}
record=${2:-}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Each case: its name, then its harness options.
while read -r name options; do
    # shellcheck disable=SC2086
    "$run" $options --keep "$tmp/$name" -- "$here/wire_reference_run.sh" || { fail "$name: run failed"; continue; }
    for node in tpmrm0 tpm0; do
        reference=$here/wire_reference/$name-$node.txt
        sed 's/ t_arrive=[0-9]* t_ready=[0-9]*//' "$tmp/$name/log-$node.txt" >"$tmp/$name-$node.txt"
        if [[ $record == --record ]]; then
            cp "$tmp/$name-$node.txt" "$reference"
        elif ! cmp -s "$reference" "$tmp/$name-$node.txt"; then
            fail "$name: the $node wire log differs from $reference:"
            diff "$reference" "$tmp/$name-$node.txt" | head -n 20 >&2
        fi
    done
done <<'CASES'
both --nv-buffer 768 --latency 1
tpm0 --layout tpm0 --nv-buffer-query-fails --warn PCR_Read:testing:1
CASES

((failures == 0)) && echo PASS
exit $((failures > 0))
