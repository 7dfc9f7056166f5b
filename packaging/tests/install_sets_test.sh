#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The package sets of scripts/install-deps stay what their users need, on
# each Debian release they know: the build set is the toolchain and the
# runtime's development packages only; the demo set adds the software-TPM
# harness but none of the test toolchain; the package set covers the
# Build-Depends of packaging/debian/control; an extra list adds to the
# default (test) set. The clang tools come in the version of each release,
# and scripts/clang-tool names the same one. On this machine every package
# of its release's sets is one apt knows.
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
has() { [[ " $1 " == *" $2 "* ]]; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# release  clang version  the other release's clang
releases=("bookworm 16 19" "trixie 19 16")
for row in "${releases[@]}"; do
  read -r suite clang other <<<"$row"
  set_of() { "$deps" --list --suite "$suite" "$@" | tr '\n' ' '; }
  build=$(set_of build)
  test=$(set_of test)
  package=$(set_of package)
  default=$(set_of)

  for p in $build; do
    case $p in
    build-essential | cmake | pkg-config | libtss2-dev | libssl-dev) ;;
    *) fail "$suite: the build set holds $p, which building the plug-in and the host does not need" ;;
    esac
  done
  # set  must hold  must not hold
  table=(
    "demo|libtss2-dev swtpm swtpm-tools libfuse3-dev fuse3 tpm2-tools openssl|libgtest-dev valgrind qemu-system-x86 linux-image-amd64 busybox-static lintian debhelper clang-format-$clang mmdebstrap"
    "test|libtss2-dev libgtest-dev swtpm valgrind qemu-system-x86 scdoc groff-base man-db bash-completion clang-format-$clang clang-tidy-$clang mmdebstrap|clang-format-$other clang-tidy-$other"
    "package|libtss2-dev debhelper dpkg-dev scdoc lintian mmdebstrap|libgtest-dev qemu-system-x86 swtpm"
    "$root/fuzz/debian-packages|clang-$clang libclang-rt-$clang-dev|clang-$other libclang-rt-$other-dev"
  )
  for entry in "${table[@]}"; do
    IFS='|' read -r name want unwanted <<<"$entry"
    members=$(set_of "$name")
    for p in $want; do has "$members" "$p" || fail "$suite: the ${name##*/} set lacks $p"; done
    for p in $unwanted; do has "$members" "$p" && fail "$suite: the ${name##*/} set holds $p, which it does not use"; done
  done
  [ "$default" = "$test" ] || fail "$suite: without a set named, install-deps does not install the test set"

  # Every Build-Depends of the Debian source package is in the package set.
  build_depends=$(sed -n '/^Build-Depends:/,/^[A-Z]/p' "$root/packaging/debian/control" |
    sed 's/^Build-Depends://; /^[A-Z]/d' | tr ',' '\n' | sed 's/(.*//; s/^ *//; s/ *$//' | grep -v '^$')
  for p in $build_depends; do
    [ "$p" = debhelper-compat ] && p=debhelper
    has "$package" "$p" || fail "$suite: Build-Depends names $p, which the package set does not install"
  done

  # The scripts that run a clang tool take the version the sets install.
  for tool in clang clang++ clang-format clang-tidy; do
    named=$("$root/scripts/clang-tool" --suite "$suite" "$tool" 2>&1) || true
    [ "$named" = "$tool-$clang" ] || fail "$suite: scripts/clang-tool $tool says '$named', not $tool-$clang"
  done
done

# Extra lists add to the default set, and their lines may name releases.
extra=$work/extra
printf '# a comment\nextra-everywhere\nextra-old [bookworm]\nextra-both [bookworm trixie]  # two\n\n' >"$extra"
for row in "bookworm|extra-everywhere extra-old extra-both|" "trixie|extra-everywhere extra-both|extra-old"; do
  IFS='|' read -r suite want unwanted <<<"$row"
  members=$("$deps" --list --suite "$suite" "$extra" | tr '\n' ' ')
  has "$members" libgtest-dev || fail "$suite: an extra list does not add to the default set"
  for p in $want; do has "$members" "$p" || fail "$suite: the extra list's $p is missing"; done
  for p in $unwanted; do has "$members" "$p" && fail "$suite: the extra list's $p, meant for another release, is in"; done
done

# Mistakes are refused, not read as fewer packages.
refused() {
  local why=$1
  shift
  if "$deps" "$@" >/dev/null 2>"$work/err"; then
    fail "install-deps $* is accepted ($why)"
  elif ! [ -s "$work/err" ]; then
    fail "install-deps $* fails without saying why ($why)"
  fi
}
printf 'clang-16 [bookwrom]\n' >"$work/typo"
printf 'clang-16 bookworm\n' >"$work/bare"
refused "an unknown set" --list --suite bookworm no-such-set
refused "an unknown release" --list --suite sid
refused "a release misspelt in a list" --list --suite bookworm "$work/typo"
refused "a release outside brackets" --list --suite trixie "$work/bare"

# On a release the sets do not know, install-deps says so instead of
# guessing names (seen through a stand-in os-release where bwrap runs).
printf 'ID=ubuntu\nVERSION_CODENAME=noble\n' >"$work/os-release"
os_release=$(readlink -f /etc/os-release)
if command -v bwrap >/dev/null && bwrap --dev-bind / / true 2>/dev/null; then
  if bwrap --dev-bind / / --ro-bind "$work/os-release" "$os_release" "$deps" --list >/dev/null 2>"$work/err"; then
    fail "install-deps lists sets on Ubuntu noble"
  elif ! grep -q 'Debian 12 (bookworm) and Debian 13 (trixie)' "$work/err"; then
    fail "install-deps refuses Ubuntu noble without naming the releases it knows: $(cat "$work/err")"
  fi
else
  echo "note: bwrap does not run here; the refusal of an unknown release was not checked"
fi

# On a release the sets know: installing another release's set is refused,
# and every package of this release's sets is one apt knows (when apt has
# its package lists here).
here=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release 2>/dev/null | tr -d '"')
case $here in
bookworm | trixie)
  other=bookworm
  [ "$here" = bookworm ] && other=trixie
  refused "installing $other's set on $here" --suite "$other" build
  if compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null; then
    mapfile -t all < <("$deps" --list test package demo "$root/fuzz/debian-packages" \
      "$root/testing/tss-matrix/debian-packages" "$root/bench/debian-packages")
    # One query for all: apt-cache policy leaves out the names it does not know.
    known=$(apt-cache policy "${all[@]}" 2>/dev/null |
      awk '/^[^ ].*:$/ {name = substr($0, 1, length($0) - 1)} /^ *Candidate: / && $2 != "(none)" {print name}' |
      tr '\n' ' ')
    for p in "${all[@]}"; do
      has "$known" "$p" || fail "$here: apt has no candidate for $p"
    done
  else
    echo "note: apt has no package lists here; the names were not checked against them"
  fi
  ;;
*) echo "note: this machine is not bookworm or trixie; its own release was not checked" ;;
esac

[ "$failures" -eq 0 ] || exit 1
echo "install sets: build, demo, test and package checked for bookworm and trixie"
