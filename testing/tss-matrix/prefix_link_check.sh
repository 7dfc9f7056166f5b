#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A tpm2-tss in another prefix, named by PKG_CONFIG_PATH alone, is the one
# the plug-in links and runs on, though Debian's libtss2-dev is installed
# too: configures the project with PKG_CONFIG_PATH=PREFIX/lib/pkgconfig (no
# CMAKE_PREFIX_PATH), builds the plug-in and checks its link line, its run
# path and what ldd resolves its libtss2-esys and libtss2-mu to.
#
#   prefix_link_check.sh PREFIX BUILD_DIR
#   prefix_link_check.sh --system-copy BUILD_DIR
#
# tss2-esys.pc writes "-ltss2-esys -L${libdir}"; resolved in that order, the
# library would be the system's (cmake/TavekPkgModules.cmake says why).
# --system-copy makes the prefix in BUILD_DIR from the system's own
# tpm2-tss: its libraries and .pc files (the same -l before -L), its headers
# where they are; so the check runs anywhere libtss2-dev is installed (the
# suite's build.prefix_link; exit 77, skipped, without a system tpm2-tss).
set -euo pipefail
usage="usage: prefix_link_check.sh PREFIX|--system-copy BUILD_DIR"
prefix=${1:?$usage} build=${2:?$usage}
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
if [ "$prefix" = --system-copy ]; then
  system_libdir="$(env -u PKG_CONFIG_PATH pkg-config --variable=libdir tss2-esys 2>/dev/null)" || {
    echo "SKIP: no system tpm2-tss (tss2-esys.pc) to copy"
    exit 77
  }
  prefix="$build/system-copy"
  rm -rf "$prefix"
  mkdir -p "$prefix/lib/pkgconfig"
  cp -a "$system_libdir"/libtss2-*.so* "$prefix/lib/"
  for pc in "$system_libdir"/pkgconfig/tss2-*.pc; do
    sed -e "s|^prefix=.*|prefix=$prefix|" -e "s|^libdir=.*|libdir=$prefix/lib|" \
      -e "s|^includedir=.*|includedir=$(env -u PKG_CONFIG_PATH pkg-config --variable=includedir tss2-esys)|" \
      "$pc" >"$prefix/lib/pkgconfig/${pc##*/}"
  done
  build="$build/build"
fi
libdir="$(cd "$prefix/lib" && pwd)"
jobs="${TAVEK_JOBS:-$(nproc)}"
say() { printf 'prefix-link: %s\n' "$*"; }
failures=0
fail() { printf 'prefix-link: FAIL: %s\n' "$*" >&2; failures=$((failures + 1)); }

system_esys="$(env -u PKG_CONFIG_PATH pkg-config --variable=libdir tss2-esys 2>/dev/null || true)"
if [ -n "$system_esys" ] && [ -e "$system_esys/libtss2-esys.so" ] && [ "$system_esys" != "$libdir" ]; then
  say "the system's libtss2-esys.so is installed too ($system_esys), as it should be for this check"
else
  say "no system libtss2-esys.so besides the prefix's: this check shows less than it could"
fi

PKG_CONFIG_PATH="$libdir/pkgconfig" cmake --fresh -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAVEK_BUILD_TESTS=OFF -DTAVEK_BUILD_HARNESS=OFF -DTAVEK_MANPAGES=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target tavek_tpm_plugin >/dev/null
plugin="$(find "$build/src" -maxdepth 1 -name 'libtavek_tpm_plugin.so' | head -n 1)"
[ -n "$plugin" ] || { fail "no libtavek_tpm_plugin.so in $build/src"; exit 1; }

link="$(cat "$build/src/CMakeFiles/tavek_tpm_plugin.dir/link.txt")"
runpath="$(readelf -d "$plugin" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')"
resolved="$(ldd "$plugin" | awk '$1 ~ /^libtss2-(esys|mu)\.so/ {print $1, $3}')"
say "link line: $(grep -o '[^ ]*libtss2[^ ]*' <<<"$link" | tr '\n' ' ')"
say "run path: $runpath"
sed 's/^/prefix-link: resolved: /' <<<"$resolved"
for lib in libtss2-esys libtss2-mu; do
  grep -q "$libdir/$lib.so" <<<"$link" || fail "the link line does not name $libdir/$lib.so"
  grep -q "^$lib.so[.0-9]* $libdir/" <<<"$resolved" || fail "$lib resolves outside $libdir"
done
if grep -o '[^ ]*libtss2[^ ]*' <<<"$link" | grep -v "^$libdir/" | grep -q .; then
  fail "the link line names tss2 libraries outside $libdir"
fi
tr ':' '\n' <<<"$runpath" | grep -qx "$libdir" || fail "the run path '$runpath' lacks $libdir"
((failures == 0)) && say "the plug-in links and resolves $libdir's tpm2-tss"
exit $((failures > 0))
