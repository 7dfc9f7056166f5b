#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The packaged plug-in used as a program built against the -dev package uses
# it (inside the software-TPM harness): the packages are unpacked into one
# root, the packaged pkg-config file gives the header and the plug-in, a C
# host built against the packaged header seals and unseals through the
# packaged plug-in and through its diagnostic twin, and
# the packaged tavek-tpm runs on the packaged plug-in, which it finds by
# itself.
#
#   package_use_test.sh DIST_DIR C_HOST_SOURCE
set -euo pipefail
dist=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

for deb in "$dist"/*.deb; do
  case $deb in *-dbgsym_*) continue ;; esac
  dpkg-deb -x "$deb" "$work/root"
done
pc=$(find "$work/root" -name tavek-tpm-plugin.pc)
[ -n "$pc" ] || fail "no pkg-config file in the packages"
PKG_CONFIG_PATH=$(dirname "$pc")
export PKG_CONFIG_PATH
# As installed: plain paths under /usr, and no -I of the system's include
# directory, which the compiler searches anyway.
plugin=$(pkg-config --variable=plugin tavek-tpm-plugin)
triplet=$(basename "$(dirname "$(dirname "$pc")")")
[ "$plugin" = "/usr/lib/$triplet/tavek-tpm-plugin/libtavek_tpm_plugin.so" ] ||
  fail "the packaged pkg-config file names plugin=$plugin"
cflags=$(pkg-config --cflags tavek-tpm-plugin)
[ -z "$(echo "$cflags" | tr -d ' ')" ] || fail "the packaged pkg-config file gives --cflags '$cflags'"
# Here the packages lie unpacked under $work/root, which is their prefix.
on_root=(--define-variable=prefix="$work/root/usr")
plugin=$(pkg-config "${on_root[@]}" --variable=plugin tavek-tpm-plugin)
[ -f "$plugin" ] || fail "the packaged pkg-config file names $plugin, which the packages do not hold"

read -r -a host_cflags <<<"$(pkg-config "${on_root[@]}" --cflags tavek-tpm-plugin)"
cc -std=c11 -Wall -Wextra -Werror "${host_cflags[@]}" -o "$work/c_host" "$source"
"$work/c_host" "$plugin"
twin=$(dirname "$plugin")/libtavek_tpm_plugin_diag.so
[ -f "$twin" ] || fail "the plug-in package has no diagnostic twin"
"$work/c_host" "$twin"

"$work/root/usr/bin/tavek-tpm" --plugin "$plugin" probe
# Unpacked anywhere, the packaged host finds the packaged twin relative to
# itself, never a build tree.
probe=$("$work/root/usr/bin/tavek-tpm" probe)
grep -qE "^plug-in: $(realpath "$(dirname "$plugin")")/libtavek_tpm_plugin_diag\.so\$" <<<"$probe" ||
  fail "the packaged tavek-tpm did not load the packaged plug-in: $probe"
echo "the packaged plug-in works"
