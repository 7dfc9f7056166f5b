#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the build into a temporary prefix and uses it as a host would:
# pkg-config gives the header path and the plug-in's location, a small C
# host built against the installed header seals and unseals through the
# installed plug-in (inside the software TPM harness), the installed
# tavek-tpm finds its plug-in without being told, and (with "docs") the
# manual pages and the bash completion are where man and bash look.
#
#   install_test.sh BUILD_DIR C_HOST_SOURCE docs|no-docs
set -euo pipefail
build=$1 source=$2 docs=${3:-no-docs}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix" --component runtime >"$work/install.log"

pc=$(find "$prefix" -name tavek-tpm-plugin.pc)
[ -n "$pc" ] || fail "no tavek-tpm-plugin.pc installed"
PKG_CONFIG_PATH=$(dirname "$pc")
export PKG_CONFIG_PATH

plugin=$(pkg-config --variable=plugin tavek-tpm-plugin)
plugindir=$(pkg-config --variable=plugindir tavek-tpm-plugin)
cflags=$(pkg-config --cflags tavek-tpm-plugin)
[ "$(pkg-config --variable=abi_version tavek-tpm-plugin)" = 3 ] || fail "abi_version is not 3"
[ -f "$plugin" ] || fail "pkg-config names plugin=$plugin, which is not there"
# Clean paths: the install's own prefix, nothing to resolve.
[ "$plugin" = "$(realpath "$plugin")" ] || fail "pkg-config names plugin=$plugin, not a plain path"
[ "${cflags% }" = "-I$prefix/include" ] || fail "pkg-config --cflags gives '$cflags', not -I$prefix/include"
[ "$(realpath "$(dirname "$plugin")")" = "$(realpath "$plugindir")" ] || fail "plugin is not in plugindir"
case "$(realpath "$plugin")" in
"$(realpath "$prefix")"/lib*/tavek-tpm-plugin/libtavek_tpm_plugin.so) ;;
*) fail "plug-in installed at $plugin, not under the library directory's tavek-tpm-plugin/" ;;
esac
[ -f "$prefix/include/tavek_tpm_plugin.h" ] || fail "header not installed under include/"
[ -x "$prefix/bin/tavek-tpm" ] || fail "tavek-tpm not installed under bin/"
if [ "$docs" = docs ]; then
  for path in share/man/man1/tavek-tpm.1 share/man/man3/tavek_tpm_plugin.3 share/bash-completion/completions/tavek-tpm; do
    [ -s "$prefix/$path" ] || fail "$path not installed"
  done
  MANPATH=$prefix/share/man man -w tavek_tpm_plugin >/dev/null || fail "man does not find tavek_tpm_plugin(3) under the prefix"
fi

# -Werror: the installed header must be clean for a C host too.
cc -std=c11 -Wall -Wextra -Werror $cflags -o "$work/c_host" "$source"
"$work/c_host" "$plugin"

# The installed host loads the diagnostic twin of its own install.
probe=$("$prefix/bin/tavek-tpm" probe)
grep -qE "plug-in: ($(realpath "$plugindir")|$plugindir)/libtavek_tpm_plugin_diag\.so" <<<"$probe" ||
  fail "installed tavek-tpm loaded another plug-in: $probe"
echo "install test passed"
