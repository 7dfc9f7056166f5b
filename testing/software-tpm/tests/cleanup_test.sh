#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# The harness passes the program's exit status on and leaves no process
# behind, however the program or the harness itself ends.
#   cleanup_test.sh RUN
set -uo pipefail
run=${1:?usage: cleanup_test.sh RUN}
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Every process the harness starts inherits this variable; none may remain.
mark=tavek-cleanup-$$-$RANDOM
leftovers() { grep -lsz "^TAVEK_CLEANUP_MARK=$mark\$" /proc/[0-9]*/environ | cut -d/ -f3 | tr '\n' ' '; }
expect_no_leftovers() {
    local left
    # Processes end a little after their parent, later on a loaded machine:
    # the wait ends as soon as none is left.
    for _ in $(seq 300); do
        left=$(leftovers)
        [[ -z $left ]] && return 0
        sleep 0.1
    done
    fail "$1: processes left behind: $left"
    local pid
    for pid in $left; do echo "  $pid: $(tr '\0' ' ' </proc/"$pid"/cmdline 2>/dev/null)" >&2; done
}
harness() { env TAVEK_CLEANUP_MARK="$mark" "$run" "$@"; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Exit status: the program's, 128+N when it dies of signal N; standard
# error holds only what the program wrote there (no shell's report of the
# signal).
while IFS='|' read -r what script want; do
    harness -- sh -c "echo from-the-program >&2; $script" >/dev/null 2>"$tmp/stderr"
    got=$?
    [[ $got == "$want" ]] || fail "$what: status $got, expected $want"
    [[ $(cat "$tmp/stderr") == from-the-program ]] || fail "$what: standard error: $(cat "$tmp/stderr")"
    expect_no_leftovers "$what"
done <<'CASES'
exits 0|exit 0|0
exits 7|exit 7|7
killed by SIGKILL|kill -KILL $$|137
killed by SIGSEGV|kill -SEGV $$|139
leaves a background child|sleep 300 & exit 0|0
leaves a TPM client mid-command|exec 3<>/dev/tpm0; printf '\200\001\000\000\000\014\000\000\001\173\000\010' >&3; sleep 300 & exit 5|5
CASES

# The harness itself killed while the program runs: by SIGKILL (CTest's
# timeout) and by SIGTERM (a CI runner cancelling a job).
# Waits until the program under the harness has touched $tmp/started. The
# harness starts swtpm, its FUSE daemon and provisions first, which takes
# seconds on a loaded machine and more under the sanitizers; a signal sent
# before the program runs would test nothing and leave it running.
program_started() {
    for _ in $(seq 1200); do [[ -e $tmp/started ]] && return 0; sleep 0.05; done
    return 1
}
for signal in KILL TERM; do
    rm -f "$tmp/started"
    # Started directly, not through a shell function, so that $! is the
    # harness's own process.
    TAVEK_CLEANUP_MARK=$mark "$run" -- sh -c "touch $tmp/started; sleep 300" >/dev/null 2>&1 &
    harness_pid=$!
    if program_started; then
        kill -"$signal" "$harness_pid"
        wait "$harness_pid" 2>/dev/null
        got=$?
        [[ $got == $((128 + $(kill -l "$signal"))) ]] || fail "harness killed by SIG$signal: status $got"
        expect_no_leftovers "harness killed by SIG$signal"
    else
        fail "program did not start"
        kill -KILL "$harness_pid" 2>/dev/null
    fi
done

# Its unshare killed (by the OOM killer, say): the run ends as the
# harness's own failure, 125 with a message, not as the program's 137.
rm -f "$tmp/started"
TAVEK_CLEANUP_MARK=$mark "$run" -- sh -c "touch $tmp/started; sleep 300" >/dev/null 2>"$tmp/stderr" &
harness_pid=$!
program_started || fail "unshare killed: the program did not start"
unshare_pid=$(pgrep -P "$harness_pid" -x unshare)
if [[ -n $unshare_pid ]]; then
    kill -KILL "$unshare_pid"
    wait "$harness_pid"
    got=$?
    [[ $got == 125 && $(cat "$tmp/stderr") == *"ended without its status"* ]] ||
        fail "unshare killed: status $got, '$(cat "$tmp/stderr")'"
    expect_no_leftovers "unshare killed"
else
    fail "no unshare under the harness"
    kill -KILL "$harness_pid" 2>/dev/null
fi

# SIGINT to the whole process group (Ctrl-C at a terminal) reaches the
# program, which may handle it and go on; its status comes back. The
# program waits for its own handler's mark, not for a long sleep: a signal
# that came before such a sleep started would leave it sleeping.
rm -f "$tmp/started"
TAVEK_CLEANUP_MARK=$mark setsid "$run" -- \
    sh -c "trap 'touch $tmp/got-int' INT; touch $tmp/started; i=0
           while [ ! -e $tmp/got-int ] && [ \$i -lt 600 ]; do sleep 0.1; i=\$((i + 1)); done; exit 4" >/dev/null 2>&1 &
harness_pid=$!
if program_started; then
    kill -INT -- -"$harness_pid"
    wait "$harness_pid"
    got=$?
    [[ $got == 4 && -e $tmp/got-int ]] || fail "SIGINT to the process group: status $got, handled: $([[ -e $tmp/got-int ]] && echo yes || echo no)"
else
    fail "SIGINT to the process group: the program did not start"
    kill -KILL -- -"$harness_pid" 2>/dev/null
fi
expect_no_leftovers "SIGINT to the process group"

# TAVEK_SWTPM_STAGE=inside inherited from the caller does not make the
# caller the inside: the run is an ordinary one, and the caller's mounts
# (here those of a private mount namespace) stay as they were.
private_mounts=(unshare --mount --propagation private)
((EUID == 0)) || private_mounts=(unshare --user --map-root-user --mount --propagation private)
msg=$("${private_mounts[@]}" env TAVEK_SWTPM_STAGE=inside TAVEK_CLEANUP_MARK="$mark" bash -c '
    before=$(cat /proc/self/mountinfo)
    "$1" -- sh -c "[ -z \"\${TAVEK_SWTPM_STAGE:-}\" ] && tpm2_getrandom -T device:/dev/tpmrm0 8 >/dev/null" 2>&1
    status=$?
    [[ $(cat /proc/self/mountinfo) == "$before" ]] || echo "the caller'"'"'s mounts changed"
    exit $status' bash "$run")
got=$?
[[ $got == 0 && -z $msg ]] || fail "inherited TAVEK_SWTPM_STAGE=inside: status $got, '$msg'"
expect_no_leftovers "inherited TAVEK_SWTPM_STAGE=inside"

# Harness failures have their own status and a message.
msg=$(harness --layout sideways -- true 2>&1)
[[ $? == 125 && $msg == *"unknown layout"* ]] || fail "bad layout: '$msg'"

# A command that cannot be started: 127 when it is not there, 126 when it
# may not be run, as env(1) gives them, in one line of the harness's own
# words ("NAME: COMMAND: reason"), not a shell's.
printf 'echo plain\n' >"$tmp/not-executable"
while IFS='|' read -r what command want_status reason; do
    msg=$(harness -- "$command" 2>&1)
    got=$?
    [[ $got == "$want_status" && $msg == *": $command: $reason" && $msg != *"line "* &&
        $(wc -l <<<"$msg") == 1 ]] || fail "$what: status $got, wanted $want_status; '$msg'"
done <<CASES
a missing command|./nosuch|127|No such file or directory
a name not on PATH|tavek-no-such-command|127|No such file or directory
a directory|$tmp|126|Permission denied
a file that is not executable|$tmp/not-executable|126|Permission denied
CASES

((failures == 0)) && echo PASS
exit $((failures > 0))
