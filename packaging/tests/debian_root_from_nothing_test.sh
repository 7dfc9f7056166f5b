#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# scripts/debian-root makes a root from nothing whatever its caller left
# open: with an empty cache (a tmpfs over it, in a mount namespace of the
# test's own) and descriptors 3 to 15 open, as ctest and the layers of a
# nested run leave them, it still makes a root, and the command it runs
# there sees only 0-2.
#
#   debian_root_from_nothing_test.sh SOURCE_ROOT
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
cache=/var/cache/tavek-tpm-plugin
[ -d "$cache" ] || mkdir -m 0755 "$cache"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shellcheck disable=SC2016
status=0
unshare --mount --propagation private -- bash -c '
  set -euo pipefail
  root=$1 suite=$2 cache=$3 work=$4
  mount -t tmpfs -o mode=0755 tmpfs "$cache"
  for fd in $(seq 3 15); do eval "exec $fd<>\"$work/held-$fd\""; done
  made=$("$root/scripts/debian-root" make "$suite" 2>"$work/make.log") ||
    { tail -n 20 "$work/make.log"; echo "FAIL: no root made from an empty cache with 3-15 open"; exit 1; }
  [ -f "$made/etc/os-release" ] || { echo "FAIL: no root at $made"; exit 1; }
  "$root/scripts/debian-root" run "$suite" -- sh -c "ls /proc/\$\$/fd" >"$work/fds" 2>"$work/run.log" ||
    { cat "$work/run.log"; echo "FAIL: the run in the new root"; exit 1; }
' bash "$root" "$suite" "$cache" "$work" || status=$?
[ "$status" -eq 0 ] || exit 1
fds=$(sort -n "$work/fds" | tr '\n' ' ')
[ "$fds" = "0 1 2 " ] || { echo "FAIL: the command in the root had descriptors $fds open, not only 0 1 2" >&2; exit 1; }
echo "PASS: a $suite root made from an empty cache with descriptors 3-15 held, and its command sees only 0-2"
