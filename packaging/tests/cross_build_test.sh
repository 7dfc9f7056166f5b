#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# One commit gives one set of packages, wherever it is built: the other
# release's packages built from here in a root of it (scripts/package
# --suite) and the same release's built natively, from the git checkout,
# in that very root (so from the same archive state: the same libraries)
# are the same files, both dated by the last commit.
#
#   cross_build_test.sh SOURCE_ROOT
#
# Exit 77 (skipped) when not run as root (making and entering a root needs
# it) or when SOURCE_ROOT is not a git checkout.
set -euo pipefail
root=$(realpath "$1")
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: building in a root needs root"
  exit 77
fi
if [ "$(git -C "$root" rev-parse --show-toplevel 2>/dev/null)" != "$root" ]; then
  echo "SKIP: $root is not a git checkout"
  exit 77
fi
# shellcheck source=../../scripts/common.bash
. "$root/scripts/common.bash"
case $(machine_suite) in
bookworm) other=trixie ;;
*) other=bookworm ;;
esac
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
commit_date=$(LC_ALL=C date -u -R -d "@$(git -C "$root" log -1 --format=%ct)")

start=$SECONDS
"$root/scripts/package" -j 2 --suite "$other" --out "$work/from-here" >"$work/cross.log" 2>&1 ||
  { tail -n 30 "$work/cross.log"; fail "scripts/package --suite $other"; }
echo "scripts/package --suite $other: $((SECONDS - start)) s"

# Natively on that release: the same root, git installed into its
# throwaway copy, the checkout (and, for a worktree, its repository) bound in.
common=$(realpath "$(git -C "$root" rev-parse --git-common-dir)")
binds=(--bind "$root" --bind "$work")
case $common/ in "$root"/*) ;; *) binds+=(--bind "$common") ;; esac
start=$SECONDS
# shellcheck disable=SC2016
"$root/scripts/debian-root" run "${binds[@]}" --cd "$root" "$other" package -- bash -c '
  set -euo pipefail
  export DEBIAN_FRONTEND=noninteractive
  { apt-get update -q && apt-get install -y -q --no-install-recommends git; } >/tmp/apt.log 2>&1 ||
    { cat /tmp/apt.log; echo "FAIL: cannot install git in the root"; exit 1; }
  git config --global --add safe.directory "$PWD"
  scripts/package -j 2 --out "$1/native"
' native "$work" >"$work/native.log" 2>&1 || { tail -n 30 "$work/native.log"; fail "the native scripts/package"; }
echo "scripts/package on $other itself: $((SECONDS - start)) s"

count=0
for deb in "$work/native"/*.deb; do
  name=$(basename "$deb")
  count=$((count + 1))
  [ -f "$work/from-here/$name" ] || fail "the build from here has no $name: $(ls "$work/from-here")"
  cmp -s "$deb" "$work/from-here/$name" || fail "$name differs between the native build and the one from here"
  package=$(dpkg-deb -f "$deb" Package)
  case $package in *-dbgsym) continue ;; esac
  date=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "./usr/share/doc/$package/changelog.Debian.gz" | gzip -dc |
    sed -n '0,/^ -- /s/^ -- .*>  //p')
  [ "$date" = "$commit_date" ] || fail "$name is dated $date, not the last commit's $commit_date"
done
[ "$count" -ge 4 ] || fail "only $count packages built natively"
echo "PASS: $count packages of $other, the same files natively and from here, dated $commit_date"
