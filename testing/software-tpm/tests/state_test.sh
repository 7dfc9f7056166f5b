#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# --save-state keeps the TPM (seeds, NV, owner authorization) and the
# material; --state-from brings both back; --keep copies the wire logs.
# Given tavek-tpm, also: a secret sealed in one run unseals in the next,
# and not on a fresh TPM.
#   state_test.sh RUN [TAVEK_TPM]
set -uo pipefail
run=${1:?usage: state_test.sh RUN [TAVEK_TPM]}
tavek_tpm=${2:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$run" --owner-auth first-secret --save-state "$tmp/saved" --keep "$tmp/kept" -- sh -c '
    set -e
    cp "$TAVEK_TPM_EK_PUB" "'"$tmp"'/ek-first.pem"
    cp "$TAVEK_TPM_EK_NV" "'"$tmp"'/nv-first.bin"
    echo persisted-by-the-program > "'"$tmp"'/data"
    tpm2_nvdefine -T device:/dev/tpm0 0x01500001 -C o -P first-secret -s 25 -a "ownerread|ownerwrite" >/dev/null
    tpm2_nvwrite -T device:/dev/tpm0 0x01500001 -C o -P first-secret -i "'"$tmp"'/data"
' || fail "first run"
[[ -s $tmp/saved/tpm/tpm2-00.permall ]] || fail "no TPM state saved"
grep -q 'name=NV_Write' "$tmp/kept/log-tpm0.txt" || fail "--keep: NV_Write missing from the kept tpm0 log"

"$run" --state-from "$tmp/saved" -- sh -c '
    set -e
    [ "$TAVEK_TPM_OWNER_AUTH" = first-secret ]
    cmp "$TAVEK_TPM_EK_PUB" "'"$tmp"'/ek-first.pem"
    tpm2_nvread -T device:/dev/tpm0 0x01C0000A -C o -P first-secret | cmp - "'"$tmp"'/nv-first.bin"
    tpm2_nvread -T device:/dev/tpm0 0x01500001 -C o -P first-secret | cmp - "'"$tmp"'/data"
    tpm2_createek -T device:/dev/tpm0 -G ecc -c "'"$tmp"'/ek.ctx" -u "'"$tmp"'/ek-again.pem" -f pem
    cmp "'"$tmp"'/ek-again.pem" "'"$tmp"'/ek-first.pem"
    for i in 0 1 2 3 4 5 6 7; do
        v=$(tpm2_pcrread -T device:/dev/tpm0 sha256:$i | sed -n "s/.*: 0x//p" | tr A-F a-f)
        grep -q "^$i $v\$" "$TAVEK_TPM_PCRS"
    done
' || fail "second run does not see the first run's TPM"

if [[ -n $tavek_tpm ]]; then
    printf 'kept-across-runs' >"$tmp/secret"
    "$run" --save-state "$tmp/sealed" -- "$tavek_tpm" seal "$tmp/secret" "$tmp/secret.blob" ||
        fail "sealing in the first run"
    "$run" --state-from "$tmp/sealed" -- "$tavek_tpm" unseal "$tmp/secret.blob" "$tmp/unsealed" ||
        fail "unsealing in a run from the saved state"
    cmp -s "$tmp/secret" "$tmp/unsealed" || fail "the unsealed secret differs"
    if "$run" -- "$tavek_tpm" unseal "$tmp/secret.blob" "$tmp/fresh" 2>/dev/null; then
        fail "a fresh TPM unsealed a blob of another run"
    fi
fi
echo PASS
