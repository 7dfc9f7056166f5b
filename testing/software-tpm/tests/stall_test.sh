#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# swtpm stalls for longer than the daemon waits for an answer (run with
# --response-timeout): the command fails, and every later command, on
# either node and from the control files, gets its own answer once swtpm
# goes on, however many commands failed meanwhile.
set -uo pipefail
ctl=${TAVEK_SWTPM_CTL:?not inside the harness}
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# The device TCTI's error line is what names the timeout (ETIME: "Timer
# expired"); a caller that silences tpm2-tss's log (TSS2_LOG=all+none, as
# scripts/test does) would hide it.
export TSS2_LOG=tcti+error

swtpm=
for dir in /proc/[0-9]*; do
    [[ $(cat "$dir/comm" 2>/dev/null) == swtpm ]] && swtpm=${dir#/proc/}
done
[[ -n $swtpm ]] || { echo "FAIL: no swtpm process in the run"; exit 1; }
# Should the test die while swtpm is stopped, the run must not hang.
trap 'kill -CONT "$swtpm" 2>/dev/null' EXIT

pcr() { tpm2_pcrread -T "device:$1" sha256:0,7 2>&1; }
want=$(pcr /dev/tpmrm0) || { echo "FAIL: tpm2_pcrread before the stall: $want"; exit 1; }

# stalled_commands N NODE: N commands fail while swtpm is stopped, then it
# goes on and the node answers the next command rightly.
stalled_commands() {
    local n=$1 node=$2 i out start
    kill -STOP "$swtpm"
    for ((i = 1; i <= n; i++)); do
        start=$SECONDS
        if out=$(tpm2_getrandom -T "device:$node" --hex 8 2>&1); then
            fail "$node, command $i of $n while swtpm is stopped succeeded: $out"
        fi
        grep -q "Timer expired" <<<"$out" || fail "$node, command $i: not a timeout (ETIME): $out"
        ((SECONDS - start < 20)) || fail "$node, command $i: took $((SECONDS - start)) s"
    done
    kill -CONT "$swtpm"
    # The late answers arrive now, before and while the next command goes.
    sleep 0.2
    got=$(pcr "$node") || fail "$node after $n stalled commands: $got"
    [[ $got == "$want" ]] || fail "$node after $n stalled commands: PCRs read as '$got', not '$want'"
    out=$(tpm2_getrandom -T "device:$node" --hex 8 2>&1)
    [[ $out =~ ^[0-9a-f]{16}$ ]] || fail "$node after $n stalled commands: tpm2_getrandom gave '$out'"
}

stalled_commands 1 /dev/tpmrm0
stalled_commands 3 /dev/tpmrm0
stalled_commands 2 /dev/tpm0

# The daemon's own commands (the census) wait in the same line.
kill -STOP "$swtpm"
cat "$ctl/census" >/dev/null 2>&1 && fail "the census was taken while swtpm is stopped"
kill -CONT "$swtpm"
sleep 0.2
census=$(cat "$ctl/census") || fail "the census after the stall"
[[ -z $census ]] || fail "the census after the stall: '$census'"
got=$(pcr /dev/tpmrm0)
[[ $got == "$want" ]] || fail "after the census: PCRs read as '$got'"

# A late answer that comes while nothing waits for it is dropped too.
kill -STOP "$swtpm"
tpm2_getrandom -T device:/dev/tpmrm0 8 >/dev/null 2>&1 && fail "a command succeeded while swtpm is stopped"
kill -CONT "$swtpm"
sleep 2
got=$(pcr /dev/tpmrm0)
[[ $got == "$want" ]] || fail "a while after the stall: PCRs read as '$got'"

if ((failures > 0)); then
    # What the daemon and swtpm said, for the why (the harness keeps them there).
    for log in /dev/.tavek-swtpm/daemon.log /dev/.tavek-swtpm/swtpm.log; do
        [[ -r $log ]] && { echo "--- $log"; tail -n 30 "$log"; }
    done
    exit 1
fi
echo PASS
