#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# An installed tavek-tpm looks for the plug-in only where it was installed:
# installs the build tree's runtime files under a temporary prefix and
# checks the search order that the installed binary shows and uses.
#
#   installed_search_order.sh BUILD_DIR
set -uo pipefail

build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" --component runtime >/dev/null || {
  echo "FAIL: cmake --install" >&2
  exit 1
}
tool=$prefix/bin/tavek-tpm
failures=0
fail_check() {
  echo "FAIL: $1" >&2
  failures=$((failures + 1))
}

order=$("$tool" --help | sed -n '/in this order:/,/^$/p' | sed -n 's/^  //p')
first=$(echo "$order" | head -n 1)
[[ $first == "$prefix"/*/libtavek_tpm_plugin_diag.so && -f $first ]] ||
  fail_check "the first place looked in is not the installed twin: $order"
for path in $order; do
  [[ $path != "$build"/* ]] || fail_check "an installed tavek-tpm looks in the build tree: $path"
done
[ -f "$(dirname "$first")/libtavek_tpm_plugin.so" ] || fail_check "the silent plug-in is not installed beside the twin"

# Nothing of the build tree is compiled in (debug information aside, which
# packages strip), so no planted build directory can be loaded from.
objcopy --strip-debug "$tool" "$prefix/stripped" &&
  ! grep -aqF "$build" "$prefix/stripped" || fail_check "the installed tavek-tpm names the build tree $build"

"$tool" --version >version.out 2>&1 || fail_check "--version failed: $(cat version.out)"
grep -qx "plug-in: $first" version.out || fail_check "--version does not load the installed twin: $(cat version.out)"
rm -f version.out

echo "$failures failed"
[ "$failures" -eq 0 ]
