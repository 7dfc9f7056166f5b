# SPDX-License-Identifier: Apache-2.0
# Sourced by the scripts beside it (bash): what they all do the same way.

# The codename of the running Debian release (bookworm, trixie):
# VERSION_CODENAME of os-release, read as data (the file is never run).
# Empty when this is not Debian.
machine_suite() {
  local file=/etc/os-release id="" codename=""
  [ -r "$file" ] || file=/usr/lib/os-release
  [ -r "$file" ] || return 0
  id=$(sed -n 's/^ID=//p' "$file" | tr -d '"'"'")
  codename=$(sed -n 's/^VERSION_CODENAME=//p' "$file" | tr -d '"'"'")
  [ "$id" = debian ] && echo "$codename"
  return 0
}

# Closes every descriptor above 2 that this shell was started with: ctest's
# log, a caller's lock or pipe, whatever the layers above left open across
# their exec. A tool started from here sees 0-2 and what the script opens
# for it. It matters beyond tidiness: mmdebstrap names one of its pipes to
# apt by number, and dash, which runs apt's hooks, reads only one digit after
# '>&', so with 3-9 taken that hook is a syntax error ("Bad fd number").
# 255 is bash's own descriptor of the script it reads.
close_inherited_fds() {
  local path fd
  for path in /proc/"$BASHPID"/fd/*; do
    fd=${path##*/}
    [ "$fd" -gt 2 ] && [ "$fd" -ne 255 ] || continue
    exec {fd}>&-
  done
}
