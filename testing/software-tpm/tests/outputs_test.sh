#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# The options that write (--keep, --save-state, --export-ek-ca) and
# --state-from, whose files swtpm opens and changes, against what another
# user can plant at the path the caller names: links, FIFOs, other users'
# files and directories. Each is refused with the reason, and the planted
# link's target is left as it was; a plain old output is replaced by a
# fresh file.
#   outputs_test.sh RUN
set -uo pipefail
run=${1:?usage: outputs_test.sh RUN}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 0755 "$tmp"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# A saved state to build --state-from cases on.
"$run" --save-state "$tmp/good" -- true || { echo "FAIL: cannot save a state" >&2; exit 1; }

# The victims: a file and a directory another user wants changed.
victim=$tmp/victim victim_dir=$tmp/victim-dir
reset_victims() {
    rm -rf "$victim" "$victim_dir"
    printf 'victim' >"$victim"
    chmod 0600 "$victim"
    mkdir "$victim_dir"
}
victims_untouched() {
    [[ $(cat "$victim") == victim && $(stat -c %a "$victim") == 600 && -z $(ls -A "$victim_dir") ]]
}
# The rest of a saved state beside a planted entry.
saved() { cp -a "$tmp/good" "$1"; }

# Each case: what, the option, a script that prepares the path $t (as root
# for the cases marked "root"), and the reason the refusal must give.
while IFS='|' read -r what option prepare reason; do
    [[ -n $what ]] || continue
    if [[ $what == *"(root)"* ]] && ((EUID != 0)); then
        echo "skipped without root: $what"
        continue
    fi
    reset_victims
    # A fresh name for each case ($RANDOM could give two cases one name).
    cases=$((${cases:-0} + 1))
    t=$tmp/target-$cases
    eval "$prepare"
    msg=$("$run" "$option" "$t" -- true 2>&1 </dev/null)
    got=$?
    [[ $got == 125 && $msg == *"$reason"* ]] || fail "$what: status $got, '$msg'"
    victims_untouched || fail "$what: the victim changed"
done <<'CASES'
--export-ek-ca, a link to a file|--export-ek-ca|ln -s "$victim" "$t"|is a symbolic link
--export-ek-ca, a dangling link|--export-ek-ca|ln -s "$victim_dir/planted" "$t"|is a symbolic link
--export-ek-ca, a FIFO|--export-ek-ca|mkfifo "$t"|is not a regular file
--export-ek-ca, a directory|--export-ek-ca|mkdir "$t"|is not a regular file
--export-ek-ca, another user's file (root)|--export-ek-ca|touch "$t"; chown nobody "$t"|belongs to another user
--export-ek-ca, in a missing directory|--export-ek-ca|t=$t/sub/ca.pem|no such directory
--keep, a link to a directory|--keep|ln -s "$victim_dir" "$t"|is a symbolic link
--keep, a file|--keep|touch "$t"|is not a directory
--keep, a directory others may write to|--keep|mkdir -m 0777 "$t"|is writable by other users
--keep, another user's directory (root)|--keep|mkdir "$t"; chown nobody "$t"|belongs to another user
--keep, a log planted as a link|--keep|mkdir "$t"; ln -s "$victim" "$t/log-tpm0.txt"|log-tpm0.txt is a symbolic link
--keep, a log planted as a FIFO|--keep|mkdir "$t"; mkfifo "$t/swtpm.log"|swtpm.log is not a regular file
--save-state, a link to a directory|--save-state|ln -s "$victim_dir" "$t"|is a symbolic link
--save-state, its tpm directory a link|--save-state|mkdir "$t"; ln -s "$victim_dir" "$t/tpm"|tpm is a symbolic link
--save-state, its material directory a file|--save-state|mkdir "$t"; touch "$t/material"|material is not a directory
--state-from, a link to a saved state|--state-from|ln -s "$tmp/good" "$t"|is a symbolic link
--state-from, its tpm directory a link|--state-from|mkdir "$t"; ln -s "$tmp/good/tpm" "$t/tpm"|tpm is a symbolic link
--state-from, a state file a link|--state-from|saved "$t"; ln -sf "$victim" "$t/tpm/tpm2-00.permall"|tpm2-00.permall is a symbolic link
--state-from, a material file a link|--state-from|saved "$t"; ln -sf "$victim" "$t/material/ek-ca.pem"|ek-ca.pem is a symbolic link
--state-from, a state file a hard link|--state-from|saved "$t"; ln -f "$victim" "$t/tpm/tpm2-00.permall"|has other hard links
--state-from, a FIFO in the state|--state-from|saved "$t"; mkfifo "$t/tpm/tpm2-00.volatilestate"|is not a regular file
--state-from, no state there|--state-from|mkdir "$t"|no saved state there
CASES

# A plain old output is replaced by a fresh file, not written through: its
# other hard link keeps the old bytes.
reset_victims
printf 'old' >"$tmp/ca.pem"
ln "$tmp/ca.pem" "$tmp/ca-link"
mkdir "$tmp/kept"
printf 'old' >"$tmp/kept/log-tpmrm0.txt"
if "$run" --export-ek-ca "$tmp/ca.pem" --keep "$tmp/kept" --save-state "$tmp/good" -- \
    tpm2_getrandom -T device:/dev/tpmrm0 8 >/dev/null; then
    grep -q 'BEGIN CERTIFICATE' "$tmp/ca.pem" || fail "--export-ek-ca did not replace an old file"
    [[ $(cat "$tmp/ca-link") == old ]] || fail "--export-ek-ca wrote through the old file"
    grep -q name=GetRandom "$tmp/kept/log-tpmrm0.txt" || fail "--keep did not replace an old log"
    [[ -s $tmp/good/tpm/tpm2-00.permall ]] || fail "--save-state over an earlier save"
else
    fail "outputs over old files: run failed"
fi
# The options made fresh directories for the caller alone, where none was.
if "$run" --keep "$tmp/new-keep" --save-state "$tmp/new-state" -- true; then
    [[ $(stat -c %a "$tmp/new-state") == 700 && $(stat -c %a "$tmp/new-state/tpm") == 700 ]] ||
        fail "--save-state: a new directory others may read"
    [[ -f $tmp/new-keep/log-tpm0.txt && ! -L $tmp/new-keep/log-tpm0.txt ]] || fail "--keep into a new directory"
else
    fail "outputs into new directories: run failed"
fi

((failures == 0)) && echo PASS
exit $((failures > 0))
