# SPDX-License-Identifier: Apache-2.0
# Sourced by scripts/test: the record of a run's stages and the summary it
# ends with. Needs $logs (the directory of the record and the log) and
# $own (this release); record appends to $logs/stages.tsv.
# shellcheck disable=SC2154

# One line a stage in build-logs/stages.tsv, the other release's appended
# by its own run: release, stage, verdict, seconds, then (for a CTest
# stage) tests, failed, skipped, the failed names and the skipped names.
record() {
  printf '%s\t%s\t%s\t%s\t%s\n' "$own" "$1" "$2" "$3" "$4" >>"$logs/stages.tsv"
}

# ctest_results JUNIT: "TESTS FAILED SKIPPED<TAB>FAILED NAMES<TAB>SKIPPED NAMES",
# each "-" when there is none.
ctest_results() {
  local file=$1
  [ -s "$file" ] || { printf -- '-\t-\t-'; return 0; }
  local head tests failures skipped
  head=$(sed -n '1,/>/p' "$file" | tr -d '\n\t')
  tests=$(sed -n 's/.*tests="\([0-9]*\)".*/\1/p' <<<"$head")
  failures=$(sed -n 's/.*failures="\([0-9]*\)".*/\1/p' <<<"$head")
  skipped=$(sed -n 's/.*skipped="\([0-9]*\)".*/\1/p' <<<"$head")
  local failed_names skipped_names
  failed_names=$(sed -n 's/.*<testcase name="\([^"]*\)".*status="fail".*/\1/p' "$file" | tr '\n' ' ')
  skipped_names=$(sed -n 's/.*<testcase name="\([^"]*\)".*status="notrun".*/\1/p' "$file" | tr '\n' ' ')
  # "-" for none: read splits on tabs as white space, so an empty field
  # would vanish and shift the next into its place.
  printf '%s %s %s\t%s\t%s' "${tests:-0}" "${failures:-0}" "${skipped:-0}" "${failed_names:--}" "${skipped_names:--}"
}

summary() {
  local suite name verdict seconds counts failed skipped first='' passed=0 failures=0 skips=0 stages=0 bad=0
  local tests nfail nskip
  printf '\n==== summary\n'
  printf '%-9s %-14s %-7s %7s  %s\n' release stage verdict time tests
  while IFS=$'\t' read -r suite name verdict seconds counts failed skipped; do
    stages=$((stages + 1))
    [ "$failed" != - ] || failed=''
    [ "$skipped" != - ] || skipped=''
    local detail=''
    if [ "$counts" != - ]; then
      read -r tests nfail nskip <<<"$counts"
      passed=$((passed + tests - nfail - nskip)) failures=$((failures + nfail)) skips=$((skips + nskip))
      detail="$((tests - nfail - nskip)) passed, $nfail failed, $nskip skipped"
    fi
    printf '%-9s %-14s %-7s %5s s  %s\n' "$suite" "$name" "$verdict" "$seconds" "$detail"
    if [ "$verdict" != passed ]; then
      bad=$((bad + 1))
      if [ -z "$first" ]; then
        if [ -n "$failed" ]; then
          first="${failed%% *} in stage $name ($suite)"
        elif [ "$name" != other-release ]; then
          first="stage $name ($suite)"
        fi
      fi
    fi
    local test
    for test in $failed; do printf '    failed:  %s\n' "$test"; done
    for test in $skipped; do printf '    skipped: %s\n' "$test"; done
  done <"$logs/stages.tsv"
  [ -n "$first" ] || [ "$bad" -eq 0 ] || first="stage other-release"
  printf 'full log: %s\n' "$logs/test.log"
  if [ "$bad" -eq 0 ]; then
    printf 'scripts/test: all %d stages passed in %d s\n' "$stages" "$SECONDS"
    printf 'scripts/test: %d passed, 0 failed, %d skipped\n' "$passed" "$skips"
  else
    printf 'scripts/test: %d of %d stages failed (%d tests failed); first failure: %s\n' \
      "$bad" "$stages" "$failures" "$first"
  fi
}
