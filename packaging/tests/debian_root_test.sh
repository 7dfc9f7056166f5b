#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# scripts/debian-root enters a root the way the suite needs it: the
# release's own files at /, a real root in which an ordinary user may make
# the user and mount namespaces the software-TPM harness uses (a chrooted
# process may not), the namespace's own /proc, /dev/fuse, a bound directory
# read-write at its own path, the command's exit status back, and nothing
# written inside reaching the cached root.
#
#   debian_root_test.sh SOURCE_ROOT
#
# Exit 77 (skipped) when not run as root.
set -euo pipefail
root=$1
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: making and entering a root needs root"
  exit 77
fi
# shellcheck source=../../scripts/common.bash
. "$root/scripts/common.bash"
suite=$(machine_suite)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

cached=$("$root/scripts/debian-root" make "$suite")
[ -f "$cached/etc/os-release" ] || { echo "FAIL: no root at '$cached'" >&2; exit 1; }
[ "$(stat -c '%u %a' "$(dirname "$cached")")" = "0 755" ] || fail "the cache $(dirname "$cached") is not root's alone"

# shellcheck disable=SC2016
status=0
"$root/scripts/debian-root" run --bind "$work" --cd "$work" "$suite" -- sh -c '
  set -u
  [ "$(pwd)" = "$1" ] || echo "FAIL: started in $(pwd), not $1"
  . /etc/os-release; [ "$VERSION_CODENAME" = "$2" ] || echo "FAIL: / is $PRETTY_NAME"
  [ "$(readlink /proc/self/ns/pid)" != "$3" ] || echo "FAIL: the PID namespace is the machine'\''s"
  [ "$(readlink /proc/1/ns/pid)" = "$(readlink /proc/self/ns/pid)" ] || echo "FAIL: /proc is the machine'\''s"
  [ -c /dev/fuse ] || echo "FAIL: no /dev/fuse"
  setpriv --reuid=nobody --regid=nogroup --clear-groups unshare --user --map-root-user --mount true ||
    echo "FAIL: an ordinary user cannot make a user and mount namespace"
  echo written > "$1/out"
  touch /etc/written-inside
  exit 7' sh "$work" "$suite" "$(readlink /proc/self/ns/pid)" >"$work/log" 2>&1 || status=$?
[ "$status" -eq 7 ] || fail "the command's exit status came back as $status, not 7"
grep '^FAIL' "$work/log" >&2 && fail "inside the root (above)"
[ "$(cat "$work/out" 2>/dev/null)" = written ] || fail "the bound directory was not written: $(cat "$work/log")"
[ ! -e "$cached/etc/written-inside" ] || fail "a write inside reached the cached root"

# --inside is run's own step, as process 1 of the namespace run made;
# called from anywhere else it would mount in the caller's namespace. It
# is called here in a mount namespace of the test's own, so that a broken
# refusal changes nothing outside it.
# shellcheck disable=SC2016
msg=$(unshare --mount --propagation private -- bash -c '
  before=$(cat /proc/self/mountinfo)
  if "$1" --inside "$2" "$3" "$4" / -- true 2>&1; then echo "FAIL: --inside ran"; fi
  [ "$(cat /proc/self/mountinfo)" = "$before" ] || echo "FAIL: --inside changed the mounts"
' bash "$root/scripts/debian-root" "$cached" "$suite" "$work" 2>&1)
grep '^FAIL' <<<"$msg" >&2 && fail "--inside outside its namespace (above)"
[[ $msg == *"process 1 of a namespace of its own"* ]] || fail "--inside outside its namespace said: $msg"

[ "$failures" -eq 0 ] || exit 1
echo "PASS: the $suite root is entered as a real root"
