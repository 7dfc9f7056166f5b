#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# scripts/lint-scripts passes on the tree, and in a tree of planted files
# names every shell and Python file that has a finding, whichever way the
# file says what it is, and no file that is of neither kind.
#
#   lint_scripts_test.sh SOURCE_ROOT shell|python
set -euo pipefail
root=$1 kind=$2
lint=$root/scripts/lint-scripts
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$lint" "$kind" "$root" || fail "the tree's $kind files have findings (above)"

# file  content: each one with a finding, but notes.txt, which is neither kind.
mkdir -p "$work/tree/sub" "$work/tree/build" "$work/tree/dist"
planted() {
  printf '%b' "$2" >"$work/tree/$1"
}
if [ "$kind" = shell ]; then
  planted run.sh 'cd /tmp\n'
  planted lib.bash 'cd /tmp\n'
  planted sub/tool '#!/usr/bin/env bash\nexport here=$(pwd)\n'
  planted sub/init '#!/bin/busybox sh\ncd /tmp\n'
  planted sub/posix '#!/bin/sh -u\ncd /tmp\n'
  planted sub/completion '# SPDX-License-Identifier: Apache-2.0\n# shellcheck shell=bash\ncd /tmp\n'
  want=(run.sh lib.bash sub/tool sub/init sub/posix sub/completion)
else
  planted report.py 'say("the "own steps" column")\n'
  planted sub/peer '#!/usr/bin/python3\nimport os\n'
  planted sub/env-peer '#!/usr/bin/env python3\nimport sys\n'
  want=(report.py sub/peer sub/env-peer)
fi
planted notes.txt 'cd /tmp\nimport os\n'
planted build/made.sh 'cd /tmp\n'
planted dist/made.py 'import os\n'

status=0
"$lint" "$kind" "$work/tree" >"$work/out" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "planted findings: exit status $status, not 1"
for f in "${want[@]}"; do
  grep -qF "$f" "$work/out" || fail "the finding in $f is not reported"
done
for f in notes.txt build/made.sh dist/made.py; do
  grep -qF "$f" "$work/out" && fail "$f is checked, but is not a $kind file of the tree"
done
[ "$failures" -eq 0 ] || {
  cat "$work/out" >&2
  exit 1
}

# A tree without any such file is refused rather than passed.
rm -rf "$work/tree" && mkdir "$work/tree" && planted notes.txt 'nothing\n'
"$lint" "$kind" "$work/tree" >"$work/out" 2>&1 && fail "a tree with no $kind file passes"
grep -q "no $kind file found" "$work/out" || fail "no reason given for a tree with no $kind file"
[ "$failures" -eq 0 ] || exit 1
echo "lint-scripts $kind: the tree passes and every planted finding is reported"
