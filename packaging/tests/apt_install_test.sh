#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The packages as a user of this Debian release installs them: apt installs
# each set (the plug-in, tavek-tpm, the -dev package, tavek-tpm-sim) into a
# fresh minimal root of the release (scripts/debian-root), pulling in its
# dependencies from the archive; then an ordinary user there runs
# tavek-tpm-sim -- tavek-tpm selftest, and the packages remove cleanly.
#
#   apt_install_test.sh SOURCE_ROOT DIST_DIR
#
# Exit 77 (skipped) when not run as root: making and entering the root
# needs it.
set -euo pipefail
root=$1 dist=$(realpath "$2")
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: installing into a fresh root needs root"
  exit 77
fi
# shellcheck source=../../scripts/common.bash
. "$root/scripts/common.bash"
suite=$(machine_suite)
debs=()
for deb in "$dist"/*.deb; do
  case $deb in *-dbgsym_*) ;; *) debs+=("$deb") ;; esac
done
[ ${#debs[@]} -eq 4 ] || { echo "FAIL: expected four packages in $dist, found: ${debs[*]}" >&2; exit 1; }

# Inside: apt as a user types it, then the ordinary user's run. The
# packages' own names are checked after installing, so a set that installs
# something else fails.
# shellcheck disable=SC2016
"$root/scripts/debian-root" run --bind "$dist" "$suite" -- bash -c '
  set -euo pipefail
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; exit 1; }
  apt-get install -y -q --no-install-recommends "$@" >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; echo "FAIL: apt-get install"; exit 1; }
  for name in tavek-tpm-plugin tavek-tpm tavek-tpm-plugin-dev tavek-tpm-sim; do
    dpkg-query -W -f="\${Status}\n" "$name" | grep -qx "install ok installed" || { echo "FAIL: $name is not installed"; exit 1; }
  done
  mkdir -m 0755 /tmp/user
  chown nobody:nogroup /tmp/user
  cd /tmp/user
  if ! setpriv --reuid=nobody --regid=nogroup --clear-groups env -i PATH=/usr/bin:/bin HOME=/tmp/user \
    TSS2_LOG=all+none tavek-tpm-sim -- tavek-tpm selftest >/tmp/selftest.txt 2>&1; then
    cat /tmp/selftest.txt
    echo "FAIL: tavek-tpm-sim -- tavek-tpm selftest as nobody"
    exit 1
  fi
  tail -n 1 /tmp/selftest.txt
  apt-get remove -y -q tavek-tpm-sim tavek-tpm-plugin-dev tavek-tpm tavek-tpm-plugin >/tmp/apt.log 2>&1 ||
    { cat /tmp/apt.log; echo "FAIL: apt-get remove"; exit 1; }
  left=$(find /usr/lib/*/tavek-tpm-plugin /usr/libexec/tavek-tpm-sim /usr/bin/tavek-tpm /usr/bin/tavek-tpm-sim 2>/dev/null || true)
  [ -z "$left" ] || { echo "FAIL: left after removing the packages: $left"; exit 1; }
' bash "${debs[@]}"
echo "PASS: the $suite packages install with apt, work for an ordinary user and remove cleanly"
