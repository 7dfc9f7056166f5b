#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# The fixed run of wire_reference_test.sh, inside the harness: commands whose
# wire log lines are the same in every run (no EK certificate, whose size
# varies, no signature), through both nodes, with faults, mutations, warnings,
# the NV buffer, a forged answer and the flushes of tpmrm0 on close.
set -uo pipefail
ctl=${TAVEK_SWTPM_CTL:?not inside the harness}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm0=device:/dev/tpmrm0 raw=device:/dev/tpm0
[[ -e /dev/tpmrm0 ]] || rm0=$raw
quiet() { "$@" >/dev/null 2>&1; return 0; }
arm() { echo "$2" >"$ctl/$1"; }

# Faults: instead and after, counted by command code.
arm faults "arm 0x17b 2 0x922 instead"
arm faults "arm 0x17e 1 0x101 after"
quiet tpm2_getrandom -T "$rm0" 8
quiet tpm2_getrandom -T "$rm0" 16
quiet tpm2_pcrread -T "$rm0" sha256:0,7
quiet tpm2_pcrread -T "$raw" sha256:1
# Warnings, and a fault armed with a warning on the same command: the
# fault answers first, the warning the next one.
arm warnings "ReadClock:retry:1,GetCapability:yielded:1"
arm faults "arm 0x181 1 0x101 instead"
quiet tpm2_readclock -T "$raw"
quiet tpm2_readclock -T "$rm0"
# Mutations of every kind, by seed.
for kind in truncate extend flip size-lie garbage any; do
    arm mutate "arm 0x17b 11 $kind 1"
    quiet tpm2_getrandom -T "$raw" 24
done
arm mutate "clear"
# Objects: made on both nodes, tpmrm0 flushes what its client left.
quiet tpm2_createprimary -T "$rm0" -C o -G ecc -c "$work/rm.ctx"
quiet tpm2_createprimary -T "$raw" -C o -G ecc -c "$work/raw.ctx"
quiet cat "$ctl/census"
quiet tpm2_flushcontext -T "$raw" -t
# NV: a read larger than the buffer is refused, chunks within it pass.
quiet tpm2_nvdefine -T "$raw" 0x01500010 -C o -s 1500 -a "ownerread|ownerwrite"
quiet tpm2_flushcontext -T "$raw" -t -l -s
head -c 1500 /dev/zero >"$work/zeros"
quiet tpm2_nvwrite -T "$raw" 0x01500010 -C o -i "$work/zeros"
quiet tpm2_nvread -T "$rm0" 0x01500010 -C o -s 1500
quiet tpm2_nvread -T "$rm0" 0x01500010 -C o -s 1000
quiet tpm2_flushcontext -T "$raw" -t -l -s
# TPM2_NV_Read of 1000 bytes by the owner (password session), by hand.
exec {dev}<>/dev/tpm0
printf '\200\002\000\000\000\043\000\000\001\116\100\000\000\001\001\120\000\020\000\000\000\011\100\000\000\011\000\000\000\000\000\003\350\000\000' >&"$dev"
head -c 10 <&"$dev" >/dev/null
exec {dev}<&-
# A TPM2_Create in an unsalted HMAC session whose answer is forged, then
# one that is not.
quiet tpm2_createprimary -T "$raw" -C o -G ecc -c "$work/p.ctx"
quiet tpm2_flushcontext -T "$raw" -t
arm forge "private-size 600"
for round in forged plain; do
    quiet tpm2_startauthsession -T "$raw" -S "$work/s.ctx" --hmac-session
    quiet tpm2_sessionconfig -T "$raw" "$work/s.ctx" --enable-encrypt
    quiet tpm2_create -T "$raw" -C "$work/p.ctx" -P "session:$work/s.ctx" -u "$work/$round.pub" -r "$work/$round.priv" -G ecc
    quiet tpm2_flushcontext -T "$raw" -s
done
arm actions flush-all
exit 0
