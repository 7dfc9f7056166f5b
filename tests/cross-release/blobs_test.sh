#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Blobs move between the two Debian releases' builds: a sealed, a signer
# and an attestation-key blob made by this machine's build (tpm2-tss 3.2.1
# on Debian 12, 4.1.3 with the plug-in's own session crypto on Debian 13)
# unseal, sign and quote in the other release's build, and the other's
# blobs work here. One software TPM serves both: this release's harness,
# whose device nodes the other release's root (scripts/debian-root) sees,
# so both builds talk to the same TPM and owner seed.
#
#   tests/cross-release/blobs_test.sh OWN_BUILD OTHER_SUITE OTHER_BUILD
#
# As root, after scripts/test has built both (OTHER_BUILD inside the root).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

if [ "${1:-}" = --inside ]; then
  own_build=$2 other=$3 other_build=$4 work=$5
  own() { "$own_build/host/tavek-tpm" "$@"; }
  other() {
    "$root/scripts/debian-root" run --bind "$root" --bind "$work" "$other" test package -- \
      "$other_build/host/tavek-tpm" "$@"
  }
  # make SIDE PREFIX: the three blobs and their public halves.
  make_blobs() {
    local side=$1 p=$2
    head -c 48 /dev/urandom >"$p.secret"
    "$side" seal "$p.secret" "$p.sealed"
    "$side" signer-create "$p.signer"
    "$side" signer-public "$p.signer" "$p.signer.pem"
    "$side" ak-create "$p.ak"
    "$side" ak-public "$p.ak" "$p.ak.pem"
  }
  # use SIDE PREFIX: unseal, sign and quote with blobs the other side made;
  # the results are checked here, against what the maker wrote.
  use_blobs() {
    local side=$1 p=$2 nonce
    "$side" unseal "$p.sealed" "$p.unsealed"
    cmp "$p.secret" "$p.unsealed"
    printf 'signed across releases by %s\n' "$side" >"$p.msg"
    "$side" sign "$p.signer" "$p.msg" "$p.sig"
    own verify "$p.signer.pem" "$p.msg" "$p.sig"
    nonce=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
    "$side" quote --nonce "$nonce" "$p.ak" "$p.quote"
    own verify-quote --nonce "$nonce" --ak "$p.ak.pem" --pcrs "$TAVEK_TPM_PCRS" "$p.quote"
  }
  echo "== blobs made here, used in $other"
  make_blobs own "$work/here"
  use_blobs other "$work/here"
  echo "== blobs made in $other, used here"
  make_blobs other "$work/there"
  use_blobs own "$work/there"
  echo PASS
  exit 0
fi

own_build=${1:?usage: blobs_test.sh OWN_BUILD OTHER_SUITE OTHER_BUILD}
other=${2:?usage: blobs_test.sh OWN_BUILD OTHER_SUITE OTHER_BUILD}
other_build=${3:?usage: blobs_test.sh OWN_BUILD OTHER_SUITE OTHER_BUILD}
[ "$(id -u)" -eq 0 ] || { echo "blobs_test.sh: needs root (it enters a root of $other)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0700 "$work"
"$own_build/testing/software-tpm/run" -- \
  bash "${BASH_SOURCE[0]}" --inside "$own_build" "$other" "$other_build" "$work"
