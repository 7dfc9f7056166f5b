#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The package sets of scripts/install-deps stay what their users need: the
# build set is the toolchain and the runtime's development packages only;
# the demo set adds the software-TPM harness but none of the test toolchain;
# the package set covers the Build-Depends of packaging/debian/control; an
# extra list adds to the default (test) set.
#
#   install_sets_test.sh SOURCE_ROOT
set -euo pipefail
root=$1
deps=$root/scripts/install-deps
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
set_of() { "$deps" --list "$@" | tr '\n' ' '; }
has() { [[ " $1 " == *" $2 "* ]]; }

build=$(set_of build)
demo=$(set_of demo)
test=$(set_of test)
package=$(set_of package)
default=$(set_of)

for p in $build; do
  case $p in
  build-essential | cmake | pkg-config | libtss2-dev | libssl-dev) ;;
  *) fail "the build set holds $p, which building the plug-in and the host does not need" ;;
  esac
done
# set  must hold  must not hold
table=(
  "demo|libtss2-dev swtpm swtpm-tools libfuse3-dev fuse3 tpm2-tools openssl|libgtest-dev valgrind qemu-system-x86 linux-image-amd64 busybox-static lintian debhelper clang-format-16 mmdebstrap"
  "test|libtss2-dev libgtest-dev swtpm valgrind qemu-system-x86 scdoc groff-base man-db bash-completion clang-format-16 clang-tidy-16 mmdebstrap|"
  "package|libtss2-dev debhelper dpkg-dev scdoc lintian mmdebstrap|libgtest-dev qemu-system-x86 swtpm"
)
for row in "${table[@]}"; do
  IFS='|' read -r name want unwanted <<<"$row"
  members=$(set_of "$name")
  for p in $want; do has "$members" "$p" || fail "the $name set lacks $p"; done
  for p in $unwanted; do has "$members" "$p" && fail "the $name set holds $p, which it does not use"; done
done
[ "$default" = "$test" ] || fail "without a set named, install-deps does not install the test set"

# Every Build-Depends of the Debian source package is in the package set.
build_depends=$(sed -n '/^Build-Depends:/,/^[A-Z]/p' "$root/packaging/debian/control" |
  sed 's/^Build-Depends://; /^[A-Z]/d' | tr ',' '\n' | sed 's/(.*//; s/^ *//; s/ *$//' | grep -v '^$')
for p in $build_depends; do
  [ "$p" = debhelper-compat ] && p=debhelper
  has "$package" "$p" || fail "Build-Depends names $p, which the package set does not install"
done

# Extra lists add to the default set, as the fuzz stage uses them.
extra=$(mktemp)
trap 'rm -f "$extra"' EXIT
printf '# a comment\nclang-16\n\n' >"$extra"
with_extra=$(set_of "$extra")
has "$with_extra" clang-16 && has "$with_extra" libgtest-dev || fail "an extra list does not add to the default set"
"$deps" --list no-such-set >/dev/null 2>&1 && fail "an unknown set is accepted"

[ "$failures" -eq 0 ] || exit 1
echo "install sets: build, demo, test and package checked"
