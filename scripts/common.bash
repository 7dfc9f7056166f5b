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

# The URIs of the machine's own release and of its security suite, from
# one-line and deb822 sources; "URI SUITE" per entry.
source_entries() {
  local file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    # deb [options] URI SUITE COMPONENT...
    sed -n 's/^[[:space:]]*deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\{0,1\}\([^[:space:]]\+\)[[:space:]]\+\([^[:space:]]\+\).*/\2 \3/p' "$file"
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk 'function flush() { if (types ~ /(^| )deb( |$)/ && enabled != "no")
                              for (u in uris) for (s in suites) print uris[u], suites[s]
                            types = ""; enabled = ""; delete uris; delete suites }
         /^[[:space:]]*#/ { next }
         /^[[:space:]]*$/ { flush(); next }
         { key = tolower($1); sub(/:$/, "", key); $1 = "" ; sub(/^ +/, "") }
         key == "types" { types = $0 }
         key == "enabled" { enabled = tolower($0) }
         key == "uris" { n = split($0, a, " "); for (i = 1; i <= n; i++) uris[i] = a[i] }
         key == "suites" { n = split($0, a, " "); for (i = 1; i <= n; i++) suites[i] = a[i] }
         END { flush() }' "$file"
  done
}

# Sets mirror and security to the archive of the machine's release and its
# security suite (Debian's own by default).
find_mirrors() {
  local own uri suite
  own=$(machine_suite)
  mirror='' security=''
  while read -r uri suite; do
    case $suite in
    "$own") [ -n "$mirror" ] || mirror=${uri%/} ;;
    "$own"-security | "$own"/updates) [ -n "$security" ] || security=${uri%/} ;;
    esac
  done < <(source_entries)
  mirror=${mirror:-http://deb.debian.org/debian}
  security=${security:-http://deb.debian.org/debian-security}
}
