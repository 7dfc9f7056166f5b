#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# bench/run in its short form, on the programs of this build, from the
# measurements through the report: the run succeeds and writes the report
# and both charts, with a row for every operation, and writes nothing into
# the source tree (no docs, no Python bytecode).
#
#   short_run_test.sh SOURCE_ROOT BUILD_DIR
set -euo pipefail
root=$1 build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$root/bench/run" --short --build "$build" --results "$work/results" --docs "$work/docs" ||
  fail "bench/run --short failed (above)"
report=$work/docs/benchmarks.md
for f in "$report" "$work/docs/benchmarks-calls.png" "$work/docs/benchmarks-signing.png"; do
  [ -s "$f" ] || fail "bench/run wrote no $f"
done
written=$(find "$root/docs" "$root/bench" -newer "$work" \( -type f -o -name __pycache__ \) -print -quit)
[ -z "$written" ] || fail "bench/run --short wrote into the source tree: $written"
for op in seal unseal signer_create signer_public signer_sign ak_create quote ek_certificate available; do
  grep -q "\`$op\`" "$report" || fail "the report has no row for $op"
done
echo "bench/run --short: the report and its charts, with every operation"
