#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The README's set-up for an ordinary user with sudo: in a fresh minimal
# root of this release (scripts/debian-root), a user whose sudo rule lets
# them in runs scripts/demo from a copy of the tree, and it installs what
# it needs through sudo itself (in one sudo call, as sudo's own log shows)
# and passes. A user without sudo gets the apt-get line instead.
#
#   sudo_demo_test.sh SOURCE_ROOT
#
# Exit 77 (skipped) when not run as root: making and entering the root
# needs it.
set -euo pipefail
root=$1
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: a fresh root needs root"
  exit 77
fi
# shellcheck source=../../scripts/common.bash
. "$root/scripts/common.bash"
suite=$(machine_suite)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The tree as a clone has it, without build trees or packages.
tar -C "$root" --exclude=./.git --exclude='./build*' --exclude=./dist --exclude='./_*' -cf "$work/tree.tar" .

# shellcheck disable=SC2016
"$root/scripts/debian-root" run --bind "$work" "$suite" -- bash -c '
  set -euo pipefail
  work=$1
  export DEBIAN_FRONTEND=noninteractive
  # useradd is in passwd, which a minimal root of Debian 13 leaves out.
  if ! command -v useradd >/dev/null; then
    apt-get update -q >/tmp/apt.log 2>&1 && apt-get install -y -q --no-install-recommends passwd >>/tmp/apt.log 2>&1 ||
      { cat /tmp/apt.log; echo "FAIL: cannot install passwd in the root"; exit 1; }
  fi
  useradd -m -s /bin/bash demo
  mkdir /home/demo/tavek-tpm-plugin
  tar -C /home/demo/tavek-tpm-plugin -xf "$work/tree.tar"
  chown -R demo: /home/demo/tavek-tpm-plugin
  as_demo() { runuser -u demo -- env -C /home/demo/tavek-tpm-plugin PATH=/usr/bin:/bin HOME=/home/demo "$@"; }
  # Without sudo: the line to run, and exit 1.
  rc=0
  as_demo scripts/install-deps demo 2>"$work/no-sudo.err" || rc=$?
  [ "$rc" -eq 1 ] && grep -q "^  sudo apt-get update && sudo apt-get install -y --no-install-recommends " "$work/no-sudo.err" ||
    { cat "$work/no-sudo.err"; echo "FAIL: without sudo, exit $rc and no apt-get line"; exit 1; }
  apt-get update -q >/tmp/apt.log 2>&1 && apt-get install -y -q --no-install-recommends sudo >>/tmp/apt.log 2>&1 ||
    { cat /tmp/apt.log; echo "FAIL: cannot install sudo in the root"; exit 1; }
  # A rule as an administrator writes one; sudo logs each command it runs.
  printf "Defaults logfile=/var/log/sudo-demo.log\ndemo ALL=(ALL) NOPASSWD: ALL\n" >/etc/sudoers.d/demo
  chmod 0440 /etc/sudoers.d/demo
  # The two commands of the README, as the user with the rule.
  start=$SECONDS
  as_demo timeout 1500 scripts/demo -j 2 >"$work/demo.log" 2>&1 ||
    { tail -n 40 "$work/demo.log"; echo "FAIL: scripts/demo as a user with sudo"; exit 1; }
  echo "scripts/demo as a user with sudo passed in $((SECONDS - start)) s"
  grep -q "installing with sudo: " "$work/demo.log" || { echo "FAIL: demo did not install through sudo"; exit 1; }
  calls=$(grep -c "COMMAND=" /var/log/sudo-demo.log || true)
  [ "$calls" -eq 1 ] || { cat /var/log/sudo-demo.log; echo "FAIL: $calls sudo calls, not one"; exit 1; }
  grep -q -- "--no-install-recommends" /var/log/sudo-demo.log ||
    { cat /var/log/sudo-demo.log; echo "FAIL: sudo installed with recommends"; exit 1; }
  # A second run needs nothing more: no second sudo.
  as_demo scripts/install-deps demo
  [ "$(grep -c "COMMAND=" /var/log/sudo-demo.log)" -eq 1 ] || { echo "FAIL: sudo again with nothing missing"; exit 1; }
  # The hint for a node the user may not open names a sudo line: as
  # printed, it puts the user in the group.
  as_demo build-demo/testing/software-tpm/run -- sh -c "chmod 000 /dev/tpmrm0; build-demo/host/tavek-tpm probe" \
    >"$work/denied.out" 2>&1 || true
  remedy=$(grep -o "'"'"'sudo [^'"'"']*'"'"'" "$work/denied.out" | tr -d "'"'"'")
  [ -n "$remedy" ] || { cat "$work/denied.out"; echo "FAIL: no sudo line in the hint"; exit 1; }
  as_demo sh -c "$remedy" || { echo "FAIL: the hint'"'"'s $remedy failed"; exit 1; }
  id -nG demo | grep -qw tss || { echo "FAIL: after $remedy, demo is not in group tss: $(id -nG demo)"; exit 1; }
' sudo-demo "$work"
echo "PASS: a user with sudo set everything up with scripts/demo"
