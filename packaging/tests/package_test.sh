#!/usr/bin/env bash
# Builds the Debian package with CPack and checks what dpkg-deb shows: the
# plug-in, the header, the pkg-config file and tavek-tpm are in it, and its
# dependencies were computed from the binaries. The unpacked tavek-tpm must
# find the unpacked plug-in by itself.
#
#   package_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cpack --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log" >&2
  fail "cpack failed"
}
deb=$(find "$work" -maxdepth 1 -name '*.deb')
[ -n "$deb" ] || fail "cpack made no .deb"

contents=$(dpkg-deb -c "$deb")
for path in \
  ./usr/lib/tavek-tpm-plugin/libtavek_tpm_plugin.so \
  ./usr/lib/tavek-tpm-plugin/libtavek_tpm_plugin_diag.so \
  ./usr/include/tavek_tpm_plugin.h \
  ./usr/lib/pkgconfig/tavek-tpm-plugin.pc \
  ./usr/bin/tavek-tpm; do
  grep -qE " $path\$" <<<"$contents" || fail "$path is not in the package: $contents"
done

# dpkg-shlibdeps: the TSS libraries come from the plug-in, libssl from
# both, libstdc++ from both; no list in the build names them.
depends=$(dpkg-deb -f "$deb" Depends)
for package in libc6 libstdc++6 libssl3 libtss2-esys-3.0.2-0 libtss2-mu0 libtss2-tctildr0; do
  tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | grep -qxF "$package" ||
    fail "Depends lacks $package: $depends"
done
grep -qF '(>=' <<<"$depends" || fail "Depends has no versions, so it was not computed: $depends"

dpkg-deb -x "$deb" "$work/root"
"$work/root/usr/bin/tavek-tpm" --help | grep -qF "$work/root/usr/lib/tavek-tpm-plugin/libtavek_tpm_plugin_diag.so" ||
  fail "the packaged tavek-tpm does not look for the plug-in next to itself"
probe=$("$work/root/usr/bin/tavek-tpm" probe 2>/dev/null || true)
grep -qF "plug-in: $work/root/usr/lib/tavek-tpm-plugin/libtavek_tpm_plugin_diag.so" <<<"$probe" ||
  fail "the packaged tavek-tpm did not load the packaged plug-in: $probe"
echo "package: $(basename "$deb")"
echo "Depends: $depends"
