#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# tavek-tpm on a /dev/tpm0 that other programs filled, inside the harness
# with --layout tpm0: the raw device keeps what each program left loaded,
# and the TPM holds only three objects. The selftest's device row counts
# them, a command that fails for it keeps the plug-in's text and gets the
# hint with the count and the remedy, and the remedy works.
#   full_tpm0_test.sh TAVEK_TPM
set -uo pipefail
tpm=${1:?usage: full_tpm0_test.sh TAVEK_TPM}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
[[ ${TAVEK_SWTPM_LAYOUT:-} == tpm0 ]] || { echo "FAIL: needs the harness with --layout tpm0" >&2; exit 1; }

# Three primaries of other programs' own, left loaded.
for alg in ecc rsa aes; do
    tpm2_createprimary -T device:/dev/tpm0 -Q -C o -G "$alg" -c "$work/$alg.ctx" >"$work/out" 2>&1 ||
        { echo "FAIL: tpm2_createprimary -G $alg: $(cat "$work/out")" >&2; exit 1; }
done

"$tpm" selftest >"$work/out" 2>&1
grep -q '^device .*/dev/tpm0 .* opens; 3 transient objects and 0 sessions loaded' "$work/out" ||
    fail "the selftest's device row does not count what is loaded: $(cat "$work/out")"
printf 'full' >"$work/secret"
"$tpm" seal "$work/secret" "$work/sealed.blob" >"$work/out" 2>&1 && fail "seal on a full TPM succeeded" 
grep -q 'TPM2_CreatePrimary: out of memory for object contexts' "$work/out" ||
    fail "seal on a full TPM: the plug-in's text is not there: $(cat "$work/out")"
grep -q "^hint: the TPM is full: it has no room for another object or session (3 transient objects and 0 sessions loaded on /dev/tpm0);.*'tpm2_flushcontext -t -s' run by the owner of /dev/tpm0 (.*) clears them, other programs' included" "$work/out" ||
    fail "seal on a full TPM: no hint with the count and the remedy: $(cat "$work/out")"

tpm2_flushcontext -T device:/dev/tpm0 -t >"$work/out" 2>&1 || fail "tpm2_flushcontext -t: $(cat "$work/out")"
tpm2_flushcontext -T device:/dev/tpm0 -s >"$work/out" 2>&1 || fail "tpm2_flushcontext -s: $(cat "$work/out")"
"$tpm" seal "$work/secret" "$work/sealed.blob" >"$work/out" 2>&1 || fail "seal after the flush: $(cat "$work/out")"
"$tpm" selftest >"$work/out" 2>&1
grep -q '^device .*; 0 transient objects and 0 sessions loaded' "$work/out" ||
    fail "the selftest after the flush: $(cat "$work/out")"

((failures == 0)) && echo PASS
exit $((failures > 0))
