#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Every file tavek-tpm writes reaches the disk before the command says it is
# done: a syscall trace of each command that writes one shows the file's
# own descriptor synced after its last write and before it gets its name,
# and the directory synced after it got it.
#   output_fsync_test.sh TAVEK_TPM
set -uo pipefail
tpm=${1:?usage: output_fsync_test.sh TAVEK_TPM}
command -v strace >/dev/null || { echo "SKIP: no strace"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
cd "$work" || exit 1
printf 'secret' >secret
printf 'message' >msg

# What the trace must show for one output file named $2: in order, the
# last write to the descriptor that became the file, fsync of that
# descriptor, the call that gave the file its name, fsync of a descriptor
# of the directory.
check_trace() {
    local what=$1 name=$2 trace=$3
    awk -v name="$name" -v dir="$work" '
        # strace -y shows each descriptor with its path: fd<path>.
        function fd_of(call) { return match(call, /\([0-9]+<[^>]*>/) ? substr(call, RSTART + 1, RLENGTH - 1) : "" }
        { sub(/^[0-9]+ +/, "") }
        /^write\(/ { last_write[fd_of($0)] = NR }
        /^fsync\(/ { synced[fd_of($0)] = NR; last_fsync = NR; fsync_at[NR] = fd_of($0) }
        /^(rename|renameat|renameat2|linkat)\(/ && (index($0, "/" name "\"") || index($0, ", \"" name "\"")) {
            named = NR
            for (fd in last_write) {
                if (fd in synced && synced[fd] > last_write[fd] && synced[fd] < NR) { file_ok = 1 }
            }
        }
        END {
            if (!named) { print "no call gave the file its name"; exit 1 }
            if (!file_ok) { print "the file was not synced after its last write and before it got its name"; exit 1 }
            for (n = named + 1; n <= last_fsync; ++n) {
                if (n in fsync_at && index(fsync_at[n], "<" dir ">")) { dir_ok = 1 }
            }
            if (!dir_ok) { print "the directory was not synced after the file got its name"; exit 1 }
        }' "$trace" >"$work/why" || fail "$what: $(cat "$work/why")"
}

# Each case: the command, then the output it writes.
while IFS='|' read -r command output; do
    read -ra args <<<"$command"
    # LeakSanitizer cannot run under ptrace and aborts the traced program;
    # the leak check of these commands is the other tests' business.
    ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
        strace -f -y -qq -e trace=write,fsync,fdatasync,rename,renameat,renameat2,linkat -o "$work/trace" \
        "$tpm" "${args[@]}" >"$work/out" 2>&1 || { fail "$command: $(cat "$work/out")"; continue; }
    [[ -s $output ]] || { fail "$command wrote no $output"; continue; }
    check_trace "$command" "$output" "$work/trace"
done <<'CASES'
seal secret sealed.blob|sealed.blob
unseal sealed.blob unsealed|unsealed
signer-create signer.blob|signer.blob
signer-public signer.blob signer.pem|signer.pem
sign signer.blob msg msg.sig|msg.sig
ak-create ak.blob|ak.blob
quote ak.blob quote.bin|quote.bin
CASES

((failures == 0)) && echo PASS
exit $((failures > 0))
