#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# tavek-tpm on a TPM that other programs filled through /dev/tpm0, inside
# the harness: the raw device keeps what each program left loaded, and the
# TPM holds only three objects and three loaded sessions. With --layout
# tpm0 the plug-in uses /dev/tpm0 itself; with both nodes it uses
# /dev/tpmrm0, which shows a client only its own handles, so the remedy
# must still go to /dev/tpm0. A command that fails for it keeps the
# plug-in's text and gets the hint with the remedy; the remedy, run as the
# hint prints it, clears the TPM, and a saved session it was not asked to
# flush survives.
# With the source tree, the README and both manual pages must give the same
# remedy, word for word.
#   full_tpm0_test.sh TAVEK_TPM [SOURCE_DIR]
set -uo pipefail
tpm=${1:?usage: full_tpm0_test.sh TAVEK_TPM [SOURCE_DIR]}
source_dir=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
[[ -e /dev/tpm0 && -n ${TAVEK_SWTPM_LAYOUT:-} ]] || { echo "FAIL: needs the harness with /dev/tpm0" >&2; exit 1; }
raw=device:/dev/tpm0

# Three primaries of other programs' own, left loaded.
for alg in ecc rsa aes; do
    tpm2_createprimary -T "$raw" -Q -C o -G "$alg" -c "$work/$alg.ctx" >"$work/out" 2>&1 ||
        { echo "FAIL: tpm2_createprimary -G $alg: $(cat "$work/out")" >&2; exit 1; }
done
# A session another program keeps saved between its runs.
tpm2_startauthsession -T "$raw" -S "$work/saved.ctx" >"$work/out" 2>&1 ||
    { echo "FAIL: tpm2_startauthsession -S: $(cat "$work/out")" >&2; exit 1; }
# Three sessions left loaded: TPM2_StartAuthSession (HMAC, unbound,
# unsalted, no symmetric, SHA-256) sent as it is, never flushed.
nonce=$(printf '11%.0s' {1..32})
#      tag  size     code     tpmKey   bind     nonceCaller  salt type sym  hash
start="8001 0000003b 00000176 40000007 40000007 0020$nonce 0000 00 0010 000b"
hex=${start// /}
bytes=""
for ((at = 0; at < ${#hex}; at += 2)); do bytes+="\\x${hex:at:2}"; done
for _ in 1 2 3; do
    printf "$bytes" >"$work/start.bin"
    tpm2_send -T "$raw" <"$work/start.bin" >"$work/answer.bin" 2>"$work/out" ||
        { echo "FAIL: tpm2_send StartAuthSession: $(cat "$work/out")" >&2; exit 1; }
    [[ $(od -An -tx1 -j6 -N4 "$work/answer.bin" | tr -d ' \n') == 00000000 ]] ||
        { echo "FAIL: StartAuthSession answered $(od -An -tx1 "$work/answer.bin" | tr -d ' \n')" >&2; exit 1; }
done
loaded() { tpm2_getcap -T "$raw" "handles-$1" | grep -c '^- 0x'; }
[[ $(loaded transient) == 3 && $(loaded loaded-session) == 3 && $(loaded saved-session) == 1 ]] ||
    { echo "FAIL: the TPM is not full: $(tpm2_getcap -T "$raw" handles-transient) $(tpm2_getcap -T "$raw" handles-loaded-session)" >&2; exit 1; }

"$tpm" selftest >"$work/out" 2>&1
if [[ $TAVEK_SWTPM_LAYOUT == tpm0 ]]; then
    grep -q '^device .*/dev/tpm0 .* opens; 3 transient objects and 3 sessions loaded' "$work/out" ||
        fail "the selftest's device row does not count what is loaded: $(cat "$work/out")"
fi
printf 'full' >"$work/secret"
"$tpm" seal "$work/secret" "$work/sealed.blob" >"$work/out" 2>&1 && fail "seal on a full TPM succeeded"
grep -q 'TPM2_CreatePrimary: out of memory for session contexts' "$work/out" ||
    fail "seal on a full TPM: the plug-in's text is not there: $(cat "$work/out")"
owner=$(stat -c %U /dev/tpm0)
grep -q "^hint: the TPM is full: it has no room for another object or session;.*'tpm2_flushcontext -T device:/dev/tpm0 -t; tpm2_flushcontext -T device:/dev/tpm0 -l' run by the owner of /dev/tpm0 ($owner) clears them, other programs' included" "$work/out" ||
    fail "seal on a full TPM: no hint with the remedy: $(cat "$work/out")"

# The remedy, as printed, by the owner of /dev/tpm0 (this script runs as root).
remedy=$(sed -n "s/^hint: .*'\(tpm2_flushcontext [^']*\)' run by the owner of \/dev\/tpm0.*/\1/p" "$work/out")
[[ -n $remedy ]] || fail "no remedy to run in: $(cat "$work/out")"
[[ $(id -un) == "$owner" ]] || fail "this test runs as $(id -un), not as the owner of /dev/tpm0 ($owner)"
bash -c "$remedy" >"$work/remedy" 2>&1 || fail "the remedy '$remedy' failed: $(cat "$work/remedy")"
if [[ -n $source_dir ]]; then
    for doc in README.md man/tavek-tpm.1.scd man/tavek_tpm_plugin.3.scd; do
        tr '\n' ' ' <"$source_dir/$doc" | grep -qF "$remedy" || fail "$doc does not give the remedy '$remedy'"
    done
fi
"$tpm" seal "$work/secret" "$work/sealed.blob" >"$work/out" 2>&1 || fail "seal after the remedy: $(cat "$work/out")"
"$tpm" unseal "$work/sealed.blob" "$work/back" >"$work/out" 2>&1 || fail "unseal after the remedy: $(cat "$work/out")"
cmp -s "$work/secret" "$work/back" || fail "unsealed another secret"
[[ $(loaded transient) == 0 && $(loaded loaded-session) == 0 ]] || fail "the remedy left something loaded"
[[ $(loaded saved-session) == 1 ]] || fail "the remedy flushed the saved session too"
if [[ $TAVEK_SWTPM_LAYOUT == tpm0 ]]; then
    "$tpm" selftest >"$work/out" 2>&1
    grep -q '^device .*; 0 transient objects and 0 sessions loaded' "$work/out" ||
        fail "the selftest after the remedy: $(cat "$work/out")"
fi

((failures == 0)) && echo PASS
exit $((failures > 0))
