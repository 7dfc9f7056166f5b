#!/usr/bin/env bash
# Runs the demo's round trip (scripts/demo --round-trip) inside the harness
# and checks that it passed and left nothing loaded on the TPM.
#
#   demo_round_trip.sh DEMO TAVEK_TPM PLUGIN software|real
set -uo pipefail
demo=$1 tool=$2 plugin=$3 mode=$4
output=$("$demo" --round-trip "$tool" "$plugin" "$mode" 2>&1)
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
