#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# tpm2-tools reach the TPM through the device nodes inside the harness, and
# the census sees the primary that tpm2_createprimary leaves on the raw device.
# Through /dev/tpmrm0 as through the kernel's resource manager: two tools of
# a pipeline hold the node at once, a session one saved is used by later
# ones, and each sees and flushes only its own objects.
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }

ctl=${TAVEK_SWTPM_CTL:?not inside the harness}
: >"$ctl/log-tpmrm0"
: >"$ctl/log-tpm0"

[[ $(tpm2_getrandom -T device:/dev/tpmrm0 --hex 8) =~ ^[0-9a-f]{16}$ ]] || fail "tpm2_getrandom on /dev/tpmrm0"
grep -q 'name=GetRandom .* rc=0x00000000' "$ctl/log-tpmrm0" || fail "GetRandom missing from the tpmrm0 log"
[[ ! -s $ctl/log-tpm0 ]] || fail "tpm0 log got traffic meant for tpmrm0"

tpm2_pcrread -T device:/dev/tpm0 sha256:0 >/dev/null || fail "tpm2_pcrread on /dev/tpm0"
grep -q 'name=PCR_Read' "$ctl/log-tpm0" || fail "PCR_Read missing from the tpm0 log"

[[ ! -s $ctl/census ]] || fail "census not empty at the start: $(cat "$ctl/census")"
tpm2_createprimary -T device:/dev/tpm0 -C o -G ecc >/dev/null || fail "tpm2_createprimary"
census=$(cat "$ctl/census")
[[ $census =~ ^transient\ 0x80[0-9a-f]{6}$ ]] || fail "census after createprimary: '$census'"
handle=${census#transient }
grep -q "name=CreatePrimary .* rhandle=$handle" "$ctl/log-tpm0" || fail "CreatePrimary response handle not logged"
tpm2_flushcontext -T device:/dev/tpm0 "$handle" || fail "flush"
[[ ! -s $ctl/census ]] || fail "census not empty after the flush"

rm0=device:/dev/tpmrm0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# A pipeline whose reader holds the node before the writer opens it: the
# writer is not kept waiting (a node of one open at a time hangs here).
digest=$( (sleep 0.3; tpm2_getrandom -T $rm0 16) | timeout 20 tpm2_hash -T $rm0 -g sha256 --hex) ||
    fail "tpm2_getrandom | tpm2_hash through tpmrm0"
[[ $digest =~ ^[0-9a-f]{64}$ ]] || fail "pipeline digest: '$digest'"

# A policy session saved by one process, used by three later ones: the
# space that started it forgets it when the client saves it, so it is not
# flushed at close, and the next process loads it.
tpm2_startauthsession -T $rm0 -S s.ctx --policy-session || fail "tpm2_startauthsession -S"
tpm2_sessionconfig -T $rm0 s.ctx >/dev/null || fail "tpm2_sessionconfig of the saved session"
tpm2_policypcr -T $rm0 -S s.ctx -l sha256:0,1 -L policy >/dev/null || fail "tpm2_policypcr in the saved session"
[[ $(cat "$ctl/census") =~ ^saved-session\ 0x0[23][0-9a-f]{6}$ ]] || fail "census with the session saved: '$(cat "$ctl/census")'"
tpm2_flushcontext -T $rm0 s.ctx || fail "tpm2_flushcontext of the saved session"
[[ ! -s $ctl/census ]] || fail "census not empty after flushing the saved session: $(cat "$ctl/census")"
tpm2_startauthsession -T $rm0 -S t.ctx || fail "tpm2_startauthsession of a trial session"
tpm2_policypcr -T $rm0 -S t.ctx -l sha256:0,1 -L trial >/dev/null || fail "tpm2_policypcr in a trial session"
tpm2_flushcontext -T $rm0 t.ctx || fail "tpm2_flushcontext of the trial session"
cmp -s policy trial || fail "the saved session's policy digest differs from the trial's"

# Lists and flushes are per space: an object left on the raw device is
# neither listed nor flushed through tpmrm0.
tpm2_createprimary -T device:/dev/tpm0 -C o -G ecc >/dev/null || fail "tpm2_createprimary on tpm0"
left=$(cat "$ctl/census")
[[ -z $(tpm2_getcap -T $rm0 handles-transient) ]] || fail "tpmrm0 lists another program's object"
tpm2_flushcontext -T $rm0 -t || fail "tpm2_flushcontext -t through tpmrm0"
[[ $(cat "$ctl/census") == "$left" ]] || fail "tpmrm0 flushed another program's object"
tpm2_flushcontext -T device:/dev/tpm0 -t || fail "tpm2_flushcontext -t through tpm0"
[[ ! -s $ctl/census ]] || fail "census not empty at the end: $(cat "$ctl/census")"
echo PASS
