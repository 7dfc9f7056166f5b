#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Inside a run started by root, the nodes, the control files and the
# material serve the namespace's other users too: a program that drops to a
# service user (here nobody) reaches the TPM as that user, as far as the
# nodes' modes and owners allow. A run in a user namespace (an ordinary
# user's) maps only that user, so there is no other user to try (see
# permissions_test.sh).
set -uo pipefail
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
failures=0
ctl=${TAVEK_SWTPM_CTL:?not inside the harness}
if [[ $(awk '{ print $1, $2, $3 }' /proc/self/uid_map) != "0 0 4294967295" ]]; then
    echo "SKIP: a user namespace maps no other user"
    exit 0
fi
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"; }

: >"$ctl/log-tpmrm0"
: >"$ctl/log-tpm0"
for node in tpmrm0 tpm0; do
    out=$(as_nobody tpm2_getrandom -T "device:/dev/$node" --hex 8 2>&1)
    [[ $out =~ ^[0-9a-f]{16}$ ]] || fail "tpm2_getrandom on /dev/$node as nobody: '$out'"
    as_nobody grep -q 'name=GetRandom .* rc=0x00000000' "$ctl/log-$node" ||
        fail "nobody cannot read the GetRandom in log-$node"
done
as_nobody cat "$TAVEK_TPM_EK_CERT" "$TAVEK_TPM_PCRS" >/dev/null || fail "nobody cannot read the material"
as_nobody sh -c 'echo "arm 0x181 1 0x101 instead" >"$1/faults"' sh "$ctl" || fail "nobody cannot arm a fault"
out=$(as_nobody tpm2_readclock -T device:/dev/tpm0 2>&1) && fail "the fault armed by nobody did not fire"
grep -q 'fired cc=0x00000181' "$ctl/faults" || fail "no fired fault: $(cat "$ctl/faults")"
# The modes still count: a file only root may write stays so.
as_nobody sh -c 'echo x >"$1/nodes"' sh "$ctl" 2>/dev/null && fail "nobody wrote the read-only nodes file"

# chmod and chown are kept, and the kernel checks them: /dev/tpm0 given to
# nobody alone serves nobody and no one else, until it is given back.
as_daemon() { setpriv --reuid=daemon --regid=daemon --clear-groups -- "$@"; }
chown nobody:nogroup /dev/tpm0 && chmod 0600 /dev/tpm0 || fail "chown and chmod of /dev/tpm0 as root"
[[ $(stat -c '%U:%G %04a' /dev/tpm0) == "nobody:nogroup 0600" ]] ||
    fail "/dev/tpm0 shows $(stat -c '%U:%G %04a' /dev/tpm0) after chown and chmod"
as_nobody tpm2_getrandom -T device:/dev/tpm0 8 >/dev/null 2>&1 || fail "nobody cannot use the node it owns"
as_daemon tpm2_getrandom -T device:/dev/tpm0 8 >/dev/null 2>&1 && fail "another user used nobody's mode 0600 node"
as_nobody chmod 0000 /dev/tpm0 || fail "nobody cannot chmod the node it owns"
as_nobody tpm2_getrandom -T device:/dev/tpm0 8 >/dev/null 2>&1 && fail "nobody used its node after chmod 0000"
as_daemon chmod 0666 /dev/tpm0 2>/dev/null && fail "another user changed the mode of nobody's node"
chown root:root /dev/tpm0 && chmod 0666 /dev/tpm0 || fail "root cannot take the node back"
as_daemon tpm2_getrandom -T device:/dev/tpm0 8 >/dev/null 2>&1 || fail "the node given back does not serve others"

# The files that reach the TPM past the nodes, or change what the nodes
# answer, follow the nodes: who may not open both nodes may open none of
# them, whatever their own modes. The others stay readable.
gated=(direct faults mutate spread warnings forge actions)
# may_open_gated YES|NO WHO [setpriv options]: every gated file, read and write.
may_open_gated() {
    local want=$1 who=$2 file mode
    shift 2
    for file in "${gated[@]}"; do
        for mode in '<' '<>'; do
            if setpriv "$@" -- sh -c "exec 3$mode\"\$1\"" sh "$ctl/$file" 2>/dev/null; then
                [[ $want == YES ]] || fail "$who opened $file ($mode) with the nodes $(stat -c '%U:%G %04a' /dev/tpmrm0 /dev/tpm0 | tr '\n' ' ')"
            else
                [[ $want == NO ]] || fail "$who cannot open $file ($mode) with the nodes $(stat -c '%U:%G %04a' /dev/tpmrm0 /dev/tpm0 | tr '\n' ' ')"
            fi
        done
    done
}
nobody=(--reuid=nobody --regid=nogroup --clear-groups)
may_open_gated YES nobody "${nobody[@]}"
chmod 0600 /dev/tpmrm0 /dev/tpm0
may_open_gated NO nobody "${nobody[@]}"
as_nobody cat "$ctl/nodes" "$ctl/log-tpmrm0" >/dev/null || fail "nobody cannot read nodes and the wire log"
may_open_gated YES root --reuid=0 --regid=0 --clear-groups
chmod 0666 /dev/tpm0  # one node is not enough
may_open_gated NO nobody "${nobody[@]}"
chmod 0666 /dev/tpmrm0
chmod 0604 /dev/tpm0  # nor a node it may only read
may_open_gated NO nobody "${nobody[@]}"
# The group counts, as the kernel counts it: the primary group or another.
chgrp nogroup /dev/tpmrm0 /dev/tpm0 && chmod 0660 /dev/tpmrm0 /dev/tpm0
may_open_gated YES "nogroup's nobody" "${nobody[@]}"
may_open_gated YES "nobody of group nogroup too" --reuid=nobody --regid=daemon --groups=nogroup
may_open_gated NO daemon --reuid=daemon --regid=daemon --clear-groups
chgrp root /dev/tpmrm0 /dev/tpm0 && chmod 0666 /dev/tpmrm0 /dev/tpm0
may_open_gated YES nobody "${nobody[@]}"

# A bad number is refused with the reason in the file, and the daemon goes on.
while IFS='|' read -r file line reason; do
    printf '%s\n' "$line" >"$ctl/$file" 2>/dev/null && fail "$file took '$line'"
    grep -qF "refused: $reason" "$ctl/$file" || fail "$file after '$line' does not say '$reason': $(cat "$ctl/$file")"
    grep -q '^armed\|^warning' "$ctl/$file" && fail "$file armed something from '$line': $(cat "$ctl/$file")"
done <<'CASES'
forge|private-size x|private-size: 'x' is not a number
forge|private-size 70000|private-size: 70000 is out of range (0 to 65535)
forge|private-size -1|private-size: '-1' is not a number
forge|private-size 0x1_0|private-size: '0x1_0' is not a number
faults|arm 0x17b 0 0x101 instead|NTH: 0 is out of range
mutate|arm 0x17b 07 flip|SEED: '07' is not a number
spread|arm 101 1|PERCENT: 101 is out of range (0 to 100)
warnings|GetRandom:retry:x|warnings: COUNT: 'x' is not a number
actions|flush-some|expected 'da-reset' or 'flush-all'
CASES
[[ $(tpm2_getrandom -T device:/dev/tpmrm0 --hex 4) =~ ^[0-9a-f]{8}$ ]] || fail "the daemon stopped after the refusals"
echo "private-size 300" >"$ctl/forge" || fail "forge refused private-size 300"
[[ $(cat "$ctl/forge") == "armed private-size=300" ]] || fail "forge after a good line: $(cat "$ctl/forge")"
echo clear >"$ctl/forge"

((failures == 0)) && echo PASS
exit $((failures > 0))
