#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the demo's round trip (scripts/demo --round-trip) inside the harness
# and checks that it passed and left nothing loaded on the TPM, that it kept
# what it made where --keep asked, and, on the software TPM, that it checked
# the EK certificate against its CA and the quote against the enrolled key.
#
#   demo_round_trip.sh DEMO TAVEK_TPM PLUGIN software|real
set -uo pipefail
demo=$1 tool=$2 plugin=$3 mode=$4
keep=$(mktemp -d)
trap 'rm -rf "$keep"' EXIT
output=$(TAVEK_DEMO_KEEP=$keep/kept "$demo" --round-trip "$tool" "$plugin" "$mode" 2>&1)
status=$?
echo "$output"
if [ "$status" -ne 0 ] || ! grep -q '^demo: PASS' <<<"$output"; then
  echo "FAIL: the round trip did not pass (exit $status)" >&2
  exit 1
fi
census=$(cat "$TAVEK_SWTPM_CTL/census")
if [ -n "$census" ]; then
  echo "FAIL: the round trip left handles on the TPM: $census" >&2
  exit 1
fi
for file in secret.blob signer.blob signer.pem message.sig ak.blob ak.pem quote.bin transcript.log; do
  [ -s "$keep/kept/$file" ] || { echo "FAIL: the round trip did not keep $file" >&2; exit 1; }
done
grep -qF 'quote was made by the' <<<"$output" && grep -qF 'enrolled attestation key' <<<"$output" ||
  { echo "FAIL: the round trip does not say the quote's key is the enrolled one" >&2; exit 1; }
if [ "$mode" = software ]; then
  grep -qxF '   ek-cert.pem: OK' <<<"$output" ||
    { echo "FAIL: the EK certificate was not checked against its CA" >&2; exit 1; }
fi
