#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# tavek-tpm on /dev/tpm0, where nothing flushes what a process leaves,
# ended by SIGTERM or SIGINT at random points of its calls: the CLI holds
# those signals while the plug-in works, so a call that has started on the
# TPM finishes there and flushes what it loaded before the signal ends the
# process. After every run the TPM holds nothing. (SIGKILL cannot be held:
# the full-TPM hint is the remedy there.) TAVEK_SIGNAL_RUNS sets the
# number of runs, 100 by default.
#   signal_tpm0_test.sh TAVEK_TPM
set -uo pipefail
tpm=${1:?usage: signal_tpm0_test.sh TAVEK_TPM}
runs=${TAVEK_SIGNAL_RUNS:-100}
work=$(mktemp -d)
# Only this shell cleans up: a command started with & is a copy of this
# shell until it execs, and a signal that reaches the copy before then runs
# the copy's EXIT trap, which would remove the directory under the runs.
trap '[[ $BASHPID == "$$" ]] && rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
[[ ${TAVEK_SWTPM_LAYOUT:-} == tpm0 ]] || { echo "FAIL: needs the harness with --layout tpm0" >&2; exit 1; }
census() { cat "$TAVEK_SWTPM_CTL/census"; }
commands_sent() { sed -n 's/^node=tpm0 .* commands=\([0-9]*\).*/\1/p' "$TAVEK_SWTPM_CTL/nodes"; }
cd "$work" || exit 1

printf 'secret' >secret
printf 'message' >msg
"$tpm" seal secret sealed.blob >/dev/null 2>&1 && "$tpm" signer-create signer.blob >/dev/null 2>&1 &&
    "$tpm" ak-create ak.blob >/dev/null 2>&1 || { echo "FAIL: cannot make the blobs" >&2; exit 1; }
[[ -z $(census) ]] || { echo "FAIL: the TPM is not empty at the start: $(census)" >&2; exit 1; }
# Each writes out.*, removed before the next run.
commands=("seal secret out.blob" "unseal sealed.blob out.secret" "signer-create out.blob" "sign signer.blob msg out.sig"
    "quote ak.blob out.quote" "signer-public signer.blob out.pem")

# How long each command takes here, in microseconds: the signals come at
# random points of that.
took=()
for command in "${commands[@]}"; do
    read -ra args <<<"$command"
    start=$(date +%s%N)
    "$tpm" "${args[@]}" >/dev/null 2>&1 || { echo "FAIL: $command: it fails without a signal" >&2; exit 1; }
    took+=($((($(date +%s%N) - start) / 1000)))
    rm -f out.*
done
[[ -z $(census) ]] || { echo "FAIL: a command left something: $(census)" >&2; exit 1; }

during=0  # runs the signal ended after the call had reached the TPM
for ((run = 0; run < runs; ++run)); do
    read -ra args <<<"${commands[run % ${#commands[@]}]}"
    signal=$((run % 2 == 0 ? 15 : 2))
    span=${took[run % ${#commands[@]}]}
    delay_us=$(((RANDOM * 32768 + RANDOM) % span))
    delay=$(printf '%d.%06d' $((delay_us / 1000000)) $((delay_us % 1000000)))
    before=$(commands_sent)
    "$tpm" "${args[@]}" >"$work/out" 2>&1 </dev/null &
    pid=$!
    sleep "$delay"
    kill -"$signal" "$pid" 2>/dev/null
    wait "$pid"
    status=$?
    after=$(commands_sent)
    rm -f out.*
    if ((status == 128 + signal && after > before)); then
        during=$((during + 1))
    fi
    left=$(census)
    if [[ -n $left ]]; then
        fail "run $run (${args[*]}, signal $signal after ${delay}s, status $status) left: $left"
        echo flush-all >"$TAVEK_SWTPM_CTL/actions" 2>/dev/null
    fi
done
echo "signals on /dev/tpm0: $runs runs, $during ended by the signal after their call reached the TPM"
((during >= runs / 10)) || fail "only $during of $runs signals came during a call: the test proves little"

((failures == 0)) && echo PASS
exit $((failures > 0))
