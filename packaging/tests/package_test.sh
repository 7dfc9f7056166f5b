#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages with scripts/package and checks them as Debian
# and their users see them: lintian --pedantic reports no error and no
# warning; each package holds what it should (and the diagnostic twin when
# the build has one), its copyright and changelog.Debian.gz; dependencies
# were computed from the binaries; the binaries carry the hardening flags;
# the packages, the pkg-config file and tavek-tpm show the project's
# version, the packages' version names this Debian release (~deb12u1 on
# Debian 12, ~deb13u1 on Debian 13) and their changelog its suite.
#
#   package_test.sh SOURCE_ROOT OUT_DIR VERSION PLUGIN_BUILD_DIR
set -euo pipefail
root=$1 out=$2 version=$3 plugin_build_dir=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# shellcheck source=../../scripts/common.bash
. "$root/scripts/common.bash"
suite=$(machine_suite)
case $suite in
bookworm) release=12 ;;
trixie) release=13 ;;
*) echo "FAIL: packages are built for bookworm or trixie, not '$suite'" >&2; exit 1 ;;
esac

rm -rf "$out"
"$root/scripts/package" -j 2 --out "$out" >"$work/package.log" 2>&1 || {
  cat "$work/package.log" >&2
  echo "FAIL: scripts/package failed" >&2
  exit 1
}

deb() { # deb NAME: the one package NAME in $out
  local found=("$out/${1}_$version"-*_*.deb)
  [ -f "${found[0]}" ] || { echo "FAIL: no package $1 of version $version in $out" >&2; ls "$out" >&2; exit 1; }
  echo "${found[0]}"
}
plugin_deb=$(deb tavek-tpm-plugin)
host_deb=$(deb tavek-tpm)
dev_deb=$(deb tavek-tpm-plugin-dev)
sim_deb=$(deb tavek-tpm-sim)

# lintian over everything built, debug-symbol packages included.
# Exit 1 means tags at --fail-on's levels; anything else but 0, no check.
status=0
lintian --pedantic --fail-on error,warning --tag-display-limit 0 "$out"/*.changes >"$work/lintian.log" 2>&1 || status=$?
case $status in
0) ;;
1) grep -E '^[EW]: ' "$work/lintian.log"; fail "lintian reports errors or warnings (above)" ;;
*) cat "$work/lintian.log" >&2; fail "lintian did not run (exit $status)" ;;
esac
grep -qE '^[EW]: ' "$work/lintian.log" && fail "lintian reports errors or warnings: $(grep -E '^[EW]: ' "$work/lintian.log")"
grep -E '^[A-Z]: ' "$work/lintian.log" | grep -vE '^[EW]: ' | sed 's/^/lintian: /' || true

# What each package holds: "package path" per line, a path as a regex.
plugin_dir='usr/lib/[a-z0-9_]+-linux-gnu[a-z0-9_]*/tavek-tpm-plugin'
expected=(
  "$plugin_deb $plugin_dir/libtavek_tpm_plugin\.so"
  "$host_deb usr/bin/tavek-tpm"
  "$host_deb usr/share/man/man1/tavek-tpm\.1\.gz"
  "$host_deb usr/share/bash-completion/completions/tavek-tpm"
  "$dev_deb usr/include/tavek_tpm_plugin\.h"
  "$dev_deb usr/lib/[a-z0-9_]+-linux-gnu[a-z0-9_]*/pkgconfig/tavek-tpm-plugin\.pc"
  "$dev_deb usr/share/man/man3/tavek_tpm_plugin\.3\.gz"
  "$sim_deb usr/bin/tavek-tpm-sim"
  "$sim_deb usr/libexec/tavek-tpm-sim/run"
  "$sim_deb usr/libexec/tavek-tpm-sim/provision"
  "$sim_deb usr/libexec/tavek-tpm-sim/sim_support\.sh"
  "$sim_deb usr/libexec/tavek-tpm-sim/tavek-swtpm-fuse"
  "$sim_deb usr/share/man/man1/tavek-tpm-sim\.1\.gz"
)
if [ -f "$plugin_build_dir/libtavek_tpm_plugin_diag.so" ]; then
  expected+=("$plugin_deb $plugin_dir/libtavek_tpm_plugin_diag\.so")
fi
for package in "$plugin_deb" "$host_deb" "$dev_deb" "$sim_deb"; do
  name=$(dpkg-deb -f "$package" Package)
  expected+=("$package usr/share/doc/$name/copyright" "$package usr/share/doc/$name/changelog\.Debian\.gz")
  dpkg-deb -c "$package" | awk '{print $6}' | sed 's|^\./||' >"$work/$name.files"
  case $(dpkg-deb -f "$package" Version) in
  "$version"-*"~deb${release}u1") ;;
  *) fail "$name has version $(dpkg-deb -f "$package" Version), not $version-<revision>~deb${release}u1" ;;
  esac
  dpkg-deb -f "$package" Maintainer | grep -qE '^[^<]+ <[^@ ]+@[^@ ]+\.[a-z]+>$' ||
    fail "$name has no real-form maintainer: $(dpkg-deb -f "$package" Maintainer)"
done
for entry in "${expected[@]}"; do
  package=${entry%% *} path=${entry#* }
  name=$(dpkg-deb -f "$package" Package)
  grep -qxE "$path" "$work/$name.files" || fail "$name lacks $path"
done
# Nothing ends up in two packages, nothing on the library path.
sort "$work"/*.files | grep -v -e '/$' -e '^$' | uniq -d | grep -v '^usr/share/doc/$' | sed 's/^/in two packages: /' && fail "files shared by packages"
grep -hE '^usr/lib/[^/]+/[^/]+\.so' "$work"/*.files && fail "a library on the library path"
dpkg-deb --ctrl-tarfile "$plugin_deb" | tar -t | grep -E 'triggers|postinst|shlibs' &&
  fail "the plug-in package runs ldconfig or declares a public library"

depends_of() { dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//'; }
depends_of "$host_deb" | grep -qxF tavek-tpm-plugin || fail "tavek-tpm does not depend on tavek-tpm-plugin"
depends_of "$dev_deb" | grep -qxF tavek-tpm-plugin || fail "the -dev package does not depend on tavek-tpm-plugin"
# tavek-tpm-sim: what the harness runs (swtpm, FUSE, tpm2-tools and openssl
# for provisioning, mount).
for package in swtpm fuse3 tpm2-tools openssl mount; do
  depends_of "$sim_deb" | grep -qxF "$package" || fail "tavek-tpm-sim does not depend on $package"
done

# Hardening: PIE executable, full RELRO (relro + bind-now), stack
# protector, fortified calls.
for package in "$plugin_deb" "$host_deb" "$dev_deb" "$sim_deb"; do
  dpkg-deb -x "$package" "$work/root"
done
plugin=$(find "$work/root/usr/lib" -name libtavek_tpm_plugin.so)
host=$work/root/usr/bin/tavek-tpm
daemon=$work/root/usr/libexec/tavek-tpm-sim/tavek-swtpm-fuse
for binary in "$plugin" "$host" "$daemon"; do
  what=$(basename "$binary")
  segments=$(readelf -lW "$binary") dynamic=$(readelf -dW "$binary") symbols=$(readelf --dyn-syms -W "$binary")
  grep -q GNU_RELRO <<<"$segments" || fail "$what has no RELRO segment"
  grep -qE 'FLAGS.*\bNOW\b|BIND_NOW' <<<"$dynamic" || fail "$what is not linked with bind-now"
  grep -qF __stack_chk_fail <<<"$symbols" || fail "$what has no stack protector"
  grep -qE '__[a-z]+_chk@' <<<"$symbols" || fail "$what calls no fortified function"
done
grep -qF 'Position-Independent Executable' <<<"$(readelf -hW "$host")" || fail "tavek-tpm is not a PIE"
grep -qF 'Position-Independent Executable' <<<"$(readelf -hW "$daemon")" || fail "tavek-swtpm-fuse is not a PIE"

# The packaged tavek-tpm names no build directory (the package build's
# obj-* tree under a temporary directory), so nothing planted there loads.
strings -a "$host" | grep -E '/obj-[a-z0-9_]+-linux-gnu|^/tmp/' | sed 's/^/build path in tavek-tpm: /' &&
  fail "the packaged tavek-tpm names a build directory"
# Dependencies computed by dpkg-shlibdeps: every library a binary links
# against brings the package that ships it on this machine, versioned.
# The names come from the libraries themselves (dpkg -S), as they differ
# between releases (libtss2-mu0 and libtss2-mu-4.0.1-0t64, libfuse3-3 and
# libfuse3-4). The plug-in links the TSS libraries it calls.
package_of() { # package_of PATH: the installed package that ships the file
  local candidate found
  for candidate in "$1" "$(realpath "$1")" "${1#/usr}" "/usr$1"; do
    found=$(dpkg -S "$candidate" 2>/dev/null | grep -v '^diversion' | sed -n '1{s/: .*//; s/:.*//; p}') || true
    [ -n "$found" ] && { echo "$found"; return 0; }
  done
  return 1
}
needed_of() { readelf -dW "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'; }
for soname in libtss2-esys.so.0 libtss2-mu.so.0 libcrypto.so.3; do
  needed_of "$plugin" | grep -qxF "$soname" || fail "the plug-in does not link $soname"
done
# It reaches the device through a TCTI of its own: no TCTI loader.
needed_of "$plugin" | grep -qxF libtss2-tctildr.so.0 && fail "the plug-in links the TCTI loader"
binaries=("$plugin_deb $plugin" "$host_deb $host" "$sim_deb $daemon")
diag=$(find "$work/root/usr/lib" -name libtavek_tpm_plugin_diag.so)
[ -n "$diag" ] && binaries+=("$plugin_deb $diag")
for entry in "${binaries[@]}"; do
  package=${entry%% *} binary=${entry#* }
  name=$(dpkg-deb -f "$package" Package)
  depends=$(dpkg-deb -f "$package" Depends | tr ',' '\n' | sed 's/^ *//')
  libraries=$(ldd "$binary")
  for soname in $(needed_of "$binary"); do
    path=$(awk -v so="$soname" '$1 == so && $2 == "=>" {print $3}' <<<"$libraries")
    if [ -z "$path" ] || [ "$path" = "not" ]; then
      fail "$(basename "$binary") links $soname, which is not installed here"
      continue
    fi
    lib_package=$(package_of "$path") || { fail "no installed package ships $path ($soname)"; continue; }
    awk -v want="$lib_package (>= " 'index($0, want) == 1 {found = 1} END {exit !found}' <<<"$depends" ||
      fail "$name does not depend on $lib_package (>= ...), which ships $soname: Depends: $(dpkg-deb -f "$package" Depends)"
  done
done
# The suite the packages were built for, in the .changes and the newest
# changelog entry.
grep -qx "Distribution: $suite" "$out"/*.changes || fail "the .changes names $(grep '^Distribution:' "$out"/*.changes), not $suite"
dpkg-deb --fsys-tarfile "$plugin_deb" | tar -xOf - ./usr/share/doc/tavek-tpm-plugin/changelog.Debian.gz | gzip -dc |
  sed -n 1p | grep -E "^tavek-tpm-plugin \($version-[^)]*~deb${release}u1\) $suite; " >/dev/null ||
  fail "the changelog's newest entry is not for $suite"

# One version everywhere.
pc=$(find "$work/root" -name tavek-tpm-plugin.pc)
[ "$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --modversion tavek-tpm-plugin)" = "$version" ] ||
  fail "the pkg-config file does not say version $version"
if "$host" --version >"$work/version" 2>&1; then
  grep -qF "$version" "$work/version" || fail "tavek-tpm --version does not show $version: $(cat "$work/version")"
else
  echo "note: this tavek-tpm has no --version"
fi

[ "$failures" -eq 0 ] || exit 1
echo "packages: $(cd "$out" && ls ./*.deb | tr '\n' ' ')"
