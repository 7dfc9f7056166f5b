#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The summary scripts/test ends with, from real CTest results: every stage
# with its verdict, the failed and skipped tests by name under their stage,
# the log's path, and a last line that gives the counts of a passing run
# or names the first failed test and its stage.
#
#   test_summary_test.sh SOURCE_ROOT
set -euo pipefail
root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# ctest_project NAME TEST...: a project whose tests are named by what they do.
ctest_project() {
  local dir=$work/$1
  shift
  mkdir -p "$dir"
  {
    echo 'cmake_minimum_required(VERSION 3.20)'
    echo 'project(p NONE)'
    echo 'enable_testing()'
    local test
    for test in "$@"; do
      case $test in
      *.passes) echo "add_test(NAME $test COMMAND true)" ;;
      *.fails) echo "add_test(NAME $test COMMAND false)" ;;
      *.skipped) echo "add_test(NAME $test COMMAND sh -c \"exit 77\")"
                 echo "set_tests_properties($test PROPERTIES SKIP_RETURN_CODE 77)" ;;
      esac
    done
  } >"$dir/CMakeLists.txt"
  cmake -S "$dir" -B "$dir/build" >/dev/null
  ctest --test-dir "$dir/build" --output-junit "$work/$(basename "$dir").xml" >/dev/null 2>&1 || true
}
ctest_project good a.passes b.passes c.skipped
ctest_project bad a.passes d.fails e.fails f.skipped

# shellcheck source=../../scripts/test-record.bash
. "$root/scripts/test-record.bash"
# expect WHAT SUMMARY LINE: LINE is one of SUMMARY's lines.
expect() { grep -qxF -- "$3" <<<"$2" || fail "$1: no line '$3' in:"$'\n'"$2"; }

# A run with failures: a test of the other release's suite fails first.
logs=$work/failing
mkdir -p "$logs"
own=bookworm record deps passed 3 "$(ctest_results "$work/none.xml")"
own=bookworm record suite passed 10 "$(ctest_results "$work/good.xml")"
own=trixie record suite FAILED 12 "$(ctest_results "$work/bad.xml")"
own=bookworm record other-release FAILED 30 "$(ctest_results "$work/none.xml")"
own=bookworm record cross-release FAILED 2 "$(ctest_results "$work/none.xml")"
out=$(summary)
expect failing "$out" "bookworm  suite          passed     10 s  2 passed, 0 failed, 1 skipped"
expect failing "$out" "trixie    suite          FAILED     12 s  1 passed, 2 failed, 1 skipped"
expect failing "$out" "    failed:  d.fails"
expect failing "$out" "    failed:  e.fails"
expect failing "$out" "    skipped: c.skipped"
expect failing "$out" "    skipped: f.skipped"
expect failing "$out" "full log: $logs/test.log"
[ "$(tail -n 1 <<<"$out")" = "scripts/test: 3 of 5 stages failed (2 tests failed); first failure: d.fails in stage suite (trixie)" ] ||
  fail "failing: last line '$(tail -n 1 <<<"$out")'"
[ "$(grep -c 'failed: ' <<<"$out")" -eq 2 ] || fail "failing: a skipped test shown as failed:"$'\n'"$out"

# A stage without tests fails first: the stage is named.
logs=$work/format
mkdir -p "$logs"
own=trixie record format FAILED 1 "$(ctest_results "$work/none.xml")"
own=trixie record suite FAILED 12 "$(ctest_results "$work/bad.xml")"
out=$(summary)
[ "$(tail -n 1 <<<"$out")" = "scripts/test: 2 of 2 stages failed (2 tests failed); first failure: stage format (trixie)" ] ||
  fail "format: last line '$(tail -n 1 <<<"$out")'"

# A passing run ends with the counts, alone on the last line.
logs=$work/passing
mkdir -p "$logs"
own=bookworm record deps passed 3 "$(ctest_results "$work/none.xml")"
own=bookworm record suite passed 10 "$(ctest_results "$work/good.xml")"
own=trixie record suite passed 11 "$(ctest_results "$work/good.xml")"
out=$(summary)
expect passing "$out" "    skipped: c.skipped"
grep -q 'failed: ' <<<"$out" && fail "passing: a test shown as failed:"$'\n'"$out"
[[ "$(tail -n 2 <<<"$out" | head -n 1)" =~ ^"scripts/test: all 3 stages passed in "[0-9]+" s"$ ]] ||
  fail "passing: stages line '$(tail -n 2 <<<"$out" | head -n 1)'"
[ "$(tail -n 1 <<<"$out")" = "scripts/test: 4 passed, 0 failed, 2 skipped" ] ||
  fail "passing: last line '$(tail -n 1 <<<"$out")'"

[ "$failures" -eq 0 ] || exit 1
echo "PASS: the summary names every stage, the failed and skipped tests, and the first failure"
