#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# tpm2-tools reach the TPM through the device nodes inside the harness, and
# the census sees the primary that tpm2_createprimary leaves on the raw device.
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
echo PASS
