#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# The command-line options a host developer uses to shape the TPM:
# --export-ek-ca, --pcr-extend, --fault, --mutate, --help, and the one-line
# reason when the kernel refuses an ordinary user's namespaces.
#   options_test.sh RUN
set -uo pipefail
run=${1:?usage: options_test.sh RUN}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# --export-ek-ca: the exported CA verifies the TPM's EK certificate outside.
if "$run" --export-ek-ca "$tmp/ca.pem" -- sh -c 'cp "$TAVEK_TPM_EK_CERT" "$1/ek.der"' sh "$tmp"; then
    openssl x509 -inform DER -in "$tmp/ek.der" -out "$tmp/ek.pem" 2>/dev/null &&
        openssl verify -CAfile "$tmp/ca.pem" "$tmp/ek.pem" >/dev/null 2>&1 ||
        fail "--export-ek-ca: the exported CA does not verify the EK certificate"
else
    fail "--export-ek-ca: run failed"
fi

msg=$("$run" --export-ek-ca "$tmp/no-such-dir/ca.pem" -- true 2>&1)
[[ $? == 125 && $msg == *"no such directory"* ]] || fail "--export-ek-ca into a missing directory: '$msg'"

# --pcr-extend: PCR 0 extended twice, PCR 7 once, the others untouched; the
# TPM, the expected-values file and a computation here agree.
d1=$(printf 'first' | openssl dgst -sha256 -r | cut -c1-64)
d2=$(printf 'second' | openssl dgst -sha256 -r | cut -c1-64)
d3=$(printf 'third' | openssl dgst -sha256 -r | cut -c1-64)
printf '# measurements\n0 %s\n\n7 %s\n0 %s\n' "$d1" "$d3" "$d2" >"$tmp/extend.txt"
bytes() { printf "$(sed 's/../\\x&/g' <<<"$1")"; }
extend() { { bytes "$1"; bytes "$2"; } | openssl dgst -sha256 -r | cut -c1-64; }
zero=$(printf '%064d' 0)
want0=$(extend "$(extend "$zero" "$d1")" "$d2")
want7=$(extend "$zero" "$d3")
if "$run" --pcr-extend "$tmp/extend.txt" -- sh -c '
        cp "$TAVEK_TPM_PCRS" "$1/pcrs.txt"
        tpm2_pcrread -T device:/dev/tpmrm0 sha256:0,1,7 > "$1/read.txt"' sh "$tmp"; then
    grep -qx "0 $want0" "$tmp/pcrs.txt" || fail "--pcr-extend: PCR 0 is not the two extensions: $(sed -n 1p "$tmp/pcrs.txt")"
    grep -qx "7 $want7" "$tmp/pcrs.txt" || fail "--pcr-extend: PCR 7 wrong"
    grep -qx "1 $zero" "$tmp/pcrs.txt" || fail "--pcr-extend: PCR 1 was extended"
    tr A-F a-f <"$tmp/read.txt" | grep -q "0 *: 0x$want0" || fail "--pcr-extend: the TPM reads PCR 0 differently"
else
    fail "--pcr-extend: run failed"
fi
printf '0 %s\n9 nothex\n' "$d1" >"$tmp/bad.txt"
msg=$("$run" --pcr-extend "$tmp/bad.txt" -- true 2>&1)
[[ $? == 125 && $msg == *"line 2"* ]] || fail "--pcr-extend with a bad line: '$msg'"

# --fault: armed before the program starts, fires on the program's command.
# TPM2_ReadClock (0x181) answered with TPM_RC_FAILURE (0x101).
"$run" --fault '0x181 1 0x101 instead' -- sh -c '
    grep -q "armed cc=0x00000181 nth=1" "$TAVEK_SWTPM_CTL/faults" || exit 3
    tpm2_readclock -T device:/dev/tpmrm0 >/dev/null 2>&1 && exit 4
    grep -q "fired cc=0x00000181 rc=0x00000101" "$TAVEK_SWTPM_CTL/faults" || exit 5
    exit 0'
got=$?
[[ $got == 0 ]] || fail "--fault: program status $got"

# --mutate: the damaged answer shows in the wire log.
"$run" --mutate '0x17b 9 garbage 1' -- sh -c '
    tpm2_getrandom -T device:/dev/tpmrm0 8 >/dev/null 2>&1
    grep -q "name=GetRandom.*mutation=garbage" "$TAVEK_SWTPM_CTL/log-tpmrm0"'
got=$?
[[ $got == 0 ]] || fail "--mutate: no mutated GetRandom in the wire log (status $got)"

# A control line the daemon refuses stops the run before the program.
msg=$("$run" --fault 'no such fault' -- touch "$tmp/ran" 2>&1)
[[ $? == 125 && $msg == *"--fault 'no such fault': refused"* && ! -e $tmp/ran ]] ||
    fail "--fault with a bad line: '$msg'"

# --help: the usage on standard output, status 0.
out=$("$run" --help 2>/dev/null)
[[ $? == 0 && $out == usage:* ]] || fail "--help: '$out'"

# The reason for a refused user namespace names the setting to change, and
# only settings the kernel has. Each case: the sysctl files (name=value),
# a text the message must hold, one it must not ("-" for none).
# shellcheck source=../sim_support.sh
source "$here/../sim_support.sh"
while IFS='|' read -r files want unwanted; do
    sys=$tmp/sys-$RANDOM
    mkdir -p "$sys/kernel" "$sys/user"
    for file in $files; do echo "${file#*=}" >"$sys/${file%%=*}"; done
    msg=$(userns_refused "$sys")
    [[ $msg == *"$want"* && ($unwanted == - || $msg != *"$unwanted"*) && $(wc -l <<<"$msg") == 1 ]] ||
        fail "userns_refused with $files: '$msg'"
done <<'CASES'
kernel/unprivileged_userns_clone=0 user/max_user_namespaces=1|sysctl kernel.unprivileged_userns_clone=1'|-
user/max_user_namespaces=0|sysctl user.max_user_namespaces=|unprivileged_userns_clone
kernel/apparmor_restrict_unprivileged_userns=1 user/max_user_namespaces=1|sysctl kernel.apparmor_restrict_unprivileged_userns=0'|-
kernel/unprivileged_userns_clone=1 user/max_user_namespaces=1|kernel.unprivileged_userns_clone, user.max_user_namespaces|apparmor
user/max_user_namespaces=1|settings user.max_user_namespaces (|unprivileged_userns_clone
|(see user_namespaces(7)); run as root|sysctl
CASES

((failures == 0)) && echo PASS
exit $((failures > 0))
