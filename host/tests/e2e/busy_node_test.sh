#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# tavek-tpm against a /dev/tpm0 that another client holds open, inside the
# harness with --layout tpm0 (the kernel's raw device, and the harness's,
# refuse a second open with EBUSY): every command fails with a non-zero
# status, the plug-in's reason naming the busy node, and the hint that
# names the holder. This script holds the node from start to end, so a
# command that waited for it would never return.
#   busy_node_test.sh TAVEK_TPM
set -uo pipefail
tpm=${1:?usage: busy_node_test.sh TAVEK_TPM}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
[[ ${TAVEK_SWTPM_LAYOUT:-} == tpm0 ]] || { echo "FAIL: needs the harness with --layout tpm0" >&2; exit 1; }
busy_opens() { sed -n 's/^node=tpm0 .* busy=\([0-9]*\).*/\1/p' "$TAVEK_SWTPM_CTL/nodes"; }

exec {holder}<>/dev/tpm0 || { echo "FAIL: cannot hold /dev/tpm0" >&2; exit 1; }
printf 'held' >"$work/secret"
before=$(busy_opens)
# Each case: the command, then what it must not have written.
while IFS='|' read -r what output; do
    read -ra args <<<"${what//@/$work/}"
    "$tpm" "${args[@]}" >"$work/out" 2>&1 </dev/null {holder}<&-
    got=$?
    [[ $got != 0 && -s $work/out ]] || fail "$what while /dev/tpm0 is held: status $got, '$(cat "$work/out")'"
    grep -q 'TPM context: cannot open /dev/tpm0: Device or resource busy' "$work/out" ||
        fail "$what while /dev/tpm0 is held: the reason does not name it in '$(cat "$work/out")'"
    grep -q '^hint: another process holds /dev/tpm0,' "$work/out" ||
        fail "$what while /dev/tpm0 is held: no busy hint in '$(cat "$work/out")'"
    [[ -z $output || ! -e $work/$output ]] || fail "$what while /dev/tpm0 is held wrote $output"
done <<'CASES'
probe|
seal @secret @sealed.blob|sealed.blob
signer-create @signer.blob|signer.blob
ek-cert|
CASES
after=$(busy_opens)
# One refused open per command: the plug-in's own. The hint comes from what
# that open met; looking for it never opens the node, which would take it
# from whoever needs it next.
((after == before + 4)) || fail "the node refused $((after - before)) opens with EBUSY, not one per command"
[[ -e /proc/self/fd/$holder ]] || fail "the holder lost the node"

exec {holder}<&-
"$tpm" probe >"$work/out" 2>&1 || fail "probe once /dev/tpm0 is free: $(cat "$work/out")"

((failures == 0)) && echo PASS
exit $((failures > 0))
