#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Two builds of one tree give byte-identical packages. The packages built
# from the checkout (DIST_DIR) carry the last commit's date; then the tree
# is copied twice without git, to two different paths with different file
# times, and each copy is built: both carry packaging/debian/changelog's
# date, and every .deb of one is the same file as the other's.
#
#   reproducible_test.sh SOURCE_ROOT DIST_DIR
set -euo pipefail
root=$1 dist=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# changelog_date DEB: the date of the newest entry of its changelog.Debian.
changelog_date() {
  local name
  name=$(dpkg-deb -f "$1" Package)
  dpkg-deb --fsys-tarfile "$1" | tar -xOf - "./usr/share/doc/$name/changelog.Debian.gz" | gzip -dc |
    sed -n '0,/^ -- /s/^ -- .*>  //p'
}
expected_date() { LC_ALL=C date -u -R -d "@$1"; }

in_tree=$(dpkg-parsechangelog -l "$root/packaging/debian/changelog" -S Timestamp)
if [ "$(git -C "$root" rev-parse --show-toplevel 2>/dev/null)" = "$(realpath "$root")" ]; then
  commit=$(git -C "$root" log -1 --format=%ct)
  for deb in "$dist"/*.deb; do
    case $deb in *-dbgsym_*) continue ;; esac
    [ "$(changelog_date "$deb")" = "$(expected_date "$commit")" ] ||
      fail "$(basename "$deb") is dated $(changelog_date "$deb"), not the last commit's $(expected_date "$commit")"
  done
else
  echo "note: $root is not a git checkout; only the builds without git are compared"
fi

# Two copies without git: other paths, other file times.
copy() {
  mkdir -p "$1"
  tar -C "$root" --exclude=./.git --exclude='./build*' --exclude=./dist --exclude='./_*' -cf - . | tar -C "$1" -xf -
  find "$1" -exec touch -h -d "$2" {} +
}
copy "$work/first/tavek-tpm-plugin" "2001-02-03 04:05:06"
copy "$work/second/elsewhere/src" "now"
for build in first/tavek-tpm-plugin second/elsewhere/src; do
  "$work/$build/scripts/package" -j 2 --out "$work/$build.out" >"$work/package.log" 2>&1 ||
    { cat "$work/package.log" >&2; echo "FAIL: scripts/package in the copy $build" >&2; exit 1; }
done
first=$work/first/tavek-tpm-plugin.out second=$work/second/elsewhere/src.out
count=0
for deb in "$first"/*.deb; do
  name=$(basename "$deb")
  count=$((count + 1))
  if [ ! -f "$second/$name" ]; then
    fail "the second build has no $name: $(ls "$second")"
  elif ! cmp -s "$deb" "$second/$name"; then
    fail "$name differs between the two builds"
    # What differs, for the log: the control fields and the file list.
    diff <(dpkg-deb -I "$deb"; dpkg-deb -c "$deb") <(dpkg-deb -I "$second/$name"; dpkg-deb -c "$second/$name") |
      head -n 20 >&2 || true
  fi
  case $name in *-dbgsym_*) continue ;; esac
  [ "$(changelog_date "$deb")" = "$(expected_date "$in_tree")" ] ||
    fail "$name, built without git, is dated $(changelog_date "$deb"), not packaging/debian/changelog's $(expected_date "$in_tree")"
done
[ "$count" -ge 4 ] || fail "the first build made only $count packages"
[ "$(ls "$second"/*.deb | wc -l)" -eq "$count" ] || fail "the builds made different sets of packages"

[ "$failures" -eq 0 ] || exit 1
echo "PASS: $count packages, byte-identical from two copies without git"
