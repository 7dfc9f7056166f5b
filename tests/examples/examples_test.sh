#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every shell example of the README and of the manual pages' EXAMPLES
# sections, run as written on the software TPM: each block in a fresh
# directory, with tavek-tpm and tavek-tpm-sim of this build on PATH, and
# beside it only the files a user would have there (a secret, a message, a
# stand-in for the user's own host). A block the table below does not know
# fails the test, and so does a row whose block is gone: a new example is
# run, or said to be run by another test, before it is merged.
#
#   examples_test.sh SOURCE_ROOT TAVEK_TPM SIM_RUN [DOC...]
#
# DOC: the files to read (default: SOURCE_ROOT's README.md and man/*.scd);
# a copy with an example broken on purpose must fail.
set -uo pipefail
root=$1 tool=$(realpath "$2") sim=$(realpath "$3")
shift 3
docs=("$@")
[ ${#docs[@]} -gt 0 ] || docs=("$root/README.md" "$root"/man/*.scd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# How each block runs, by its first line:
#   in-sim FIXTURE...      inside one tavek-tpm-sim run, with sh -eu
#   script FIXTURE...      with sh -eu (the block starts tavek-tpm-sim itself)
#   each:S,S,... FIXTURE...  one command after the other (a line, with its
#                          continuations), each with sh -u; S is the exit
#                          status each must give (the block reproduces
#                          failures)
#   elsewhere:TEST...      not run here: the CTest tests named run it (the
#                          set-up, build and install commands)
declare -A how=(
  ["scripts/demo      # builds the plug-in and tavek-tpm, runs a narrated round trip on a software TPM"]="elsewhere:packaging.sudo_demo"
  ["scripts/package                        # this machine's release, e.g. dist/bookworm/"]="elsewhere:packaging.deb,packaging.cross_build"
  ["# Debian 12 (bookworm)"]="elsewhere:packaging.deb_apt"
  ["sudo apt remove tavek-tpm-sim tavek-tpm tavek-tpm-plugin-dev tavek-tpm-plugin"]="elsewhere:packaging.deb_apt"
  ["scripts/install-deps build           # only what building needs (through sudo when not root)"]="elsewhere:packaging.install,packaging.install_sets"
  ["cmake -S . -B build-tss -DCMAKE_PREFIX_PATH=/opt/tss"]="elsewhere:build.prefix_link"
  ["tavek-tpm selftest           # one line per step: result, ms, reason; exit 0 only if all passed"]="in-sim"
  ["tavek-tpm probe                               # opens the TPM, sends it nothing: selftest checks it works"]="in-sim secret.txt msg objects"
  ["tavek-tpm blob-export secret.blob out"]="in-sim secret.txt sealed"
  ["#!/bin/sh"]="script my-agent"
  ["# The machine's owner set a password: every call that needs the storage key fails."]="each:1,1,1,1,1,0 secret.txt"
  ["tavek-tpm-sim -- sh -c '"]="script my-agent"
  ["tavek-tpm-sim --keep logs -- ./my-agent --enroll"]="script my-agent"
  # man/tavek-tpm.1.scd
  ["tavek-tpm selftest"]="in-sim secret.txt"
  ["tavek-tpm signer-create signer.blob"]="in-sim msg.txt"
  ["tavek-tpm ak-create ak.blob"]="in-sim"
  ["tavek-tpm ek-cert --pem ek.pem"]="in-sim"
  # man/tavek-tpm-sim.1.scd
  ["tavek-tpm-sim -- sh -c 'tavek-tpm probe && make check'"]="script Makefile"
  ["tavek-tpm-sim --save-state st -- tavek-tpm seal key.txt key.blob"]="script key.txt"
  ["tavek-tpm-sim --owner-auth s3cret -- tavek-tpm probe"]="each:0,1,1,0"
)
declare -A seen=()

# The primary that tavek-tpm's blobs live under, as blob-export prints it.
primary="tpm2_createprimary -C o -g sha256 -G ecc256:null:aes128cfb -a 'fixedtpm|fixedparent|sensitivedataorigin|userwithauth|restricted|decrypt' -c primary.ctx"

# fixture NAME: what a user has in the directory before the example.
fixture() {
  case $1 in
  secret.txt) printf 'db-password' >secret.txt ;;
  key.txt) printf 'a key to keep' >key.txt ;;
  msg) printf 'message to sign\n' >msg ;;
  msg.txt) printf 'message to sign\n' >msg.txt ;;
  Makefile) printf 'check:\n\ttavek-tpm selftest\n' >Makefile ;;
  my-agent)
    # The user's own host: here it asks the TPM as a host would.
    cat >my-agent <<'AGENT'
#!/bin/sh
case " $* " in
*" --self-check "*) exec tavek-tpm probe ;;
*) exec tavek-tpm signer-create --force agent.blob ;;
esac
AGENT
    chmod +x my-agent
    ;;
  # Made on the run's own TPM, before the example: a sealed blob, and an
  # object tpm2_create made under the primary.
  sealed) echo 'tavek-tpm seal secret.txt secret.blob >/dev/null' >>prelude.sh ;;
  objects) echo "$primary >/dev/null && tpm2_create -C primary.ctx -i secret.txt -u obj.pub -r obj.priv >/dev/null" >>prelude.sh ;;
  *) echo "examples_test.sh: no fixture '$1'" >&2; exit 2 ;;
  esac
}

# commands FILE: the block's commands, one a line (continuations joined,
# comments and blank lines dropped).
commands() {
  awk '{ sub(/^[ \t]+/, ""); if (joined != "") line = joined " " $0; else line = $0
         if (line ~ /\\$/) { sub(/\\$/, "", line); joined = line; next }
         joined = ""; if (line !~ /^#/ && line != "") print line }' "$1"
}

run_block() {
  local doc=$1 line=$2 block=$3 first mode dir statuses status want fixtures
  first=$(head -n 1 "$block")
  if [ -z "${how[$first]+set}" ]; then
    fail "$doc:$line: an example the table does not know (first line: $first)"
    return
  fi
  seen[$first]=1
  read -r mode fixtures <<<"${how[$first]}"
  case $mode in
  elsewhere:*)
    echo "elsewhere $doc:$line (${mode#elsewhere:})"
    return
    ;;
  esac
  dir=$work/$(basename "$doc").$line
  mkdir "$dir"
  cp "$block" "$dir/example.sh"
  (
    cd "$dir" || exit 2
    : >prelude.sh
    for name in $fixtures; do fixture "$name"; done
    export PATH=$work/bin:$PATH
    case $mode in
    in-sim) tavek-tpm-sim -- sh -euc '. ./prelude.sh; exec sh -eu ./example.sh' ;;
    script) sh -eu ./example.sh ;;
    each:*)
      statuses=()
      while IFS= read -r command; do
        sh -uc "$command" </dev/null
        statuses+=("$?")
      done < <(commands example.sh)
      want=${mode#each:}
      [ "$(IFS=,; echo "${statuses[*]}")" = "$want" ] ||
        { echo "exit statuses $(IFS=,; echo "${statuses[*]}"), wanted $want" >&2; exit 1; }
      ;;
    esac
  ) >"$dir.log" 2>&1
  status=$?
  if [ "$status" -eq 0 ]; then
    echo "ok   $doc:$line"
  else
    fail "$doc:$line ($first): exit $status; its output:"
    sed 's/^/    /' "$dir.log" >&2
  fi
}

# The build's tavek-tpm and tavek-tpm-sim under the names a user types.
mkdir "$work/bin"
printf '#!/bin/sh\nexec %q "$@"\n' "$tool" >"$work/bin/tavek-tpm"
printf '#!/bin/sh\nexec %q "$@"\n' "$sim" >"$work/bin/tavek-tpm-sim"
chmod +x "$work/bin/tavek-tpm" "$work/bin/tavek-tpm-sim"

# A README's ```sh blocks; a manual page's ``` blocks in its EXAMPLES
# section (scdoc writes a backslash as \\).
for doc in "${docs[@]}"; do
  name=$(basename "$doc")
  case $name in
  *.scd) split='/^# EXAMPLES/ { on = 1; next } /^# / { on = 0 } on && /^```/ { if (inb) { inb = 0 } else { inb = 1; start = NR + 1; n++ }; next } on && inb { gsub(/\\\\/, "\\"); print > (dir "/" n "." start) }' ;;
  *) split='/^```sh$/ { inb = 1; start = NR + 1; n++; next } inb && /^```$/ { inb = 0; next } inb { print > (dir "/" n "." start) }' ;;
  esac
  mkdir "$work/blocks.$name"
  awk -v dir="$work/blocks.$name" "$split" "$doc"
  for block in $(ls "$work/blocks.$name" | sort -n); do
    run_block "${doc#"$root"/}" "${block#*.}" "$work/blocks.$name/$block"
  done
done
for first in "${!how[@]}"; do
  [ -n "${seen[$first]+set}" ] || fail "no example starts with '$first' any more: mend the table"
done
[ "$failures" -eq 0 ] && echo "every example ran as written"
[ "$failures" -eq 0 ]
