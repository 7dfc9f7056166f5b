#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# An ordinary user's run tells the truth about permissions: the program runs
# as the caller, without capabilities; a directory it may not write stays
# unwritable to it; the nodes keep chmod (and refuse a chown the kernel
# refuses), so taking /dev/tpmrm0 away from the user leads a host down its
# "permission denied" path, and giving it back makes the TPM work again.
#   permissions_test.sh RUN TAVEK_TPM
# Run by root, it runs as nobody. Exit 77 (skipped) where the kernel refuses
# an ordinary user's namespaces.
set -uo pipefail
run=${1:?usage: permissions_test.sh RUN TAVEK_TPM} tpm=${2:?usage: permissions_test.sh RUN TAVEK_TPM}
if ((EUID == 0)); then
    as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
    # A tree under a directory only root may enter (a clone in /root) is
    # out of nobody's reach; swtpm.sim.installed runs these checks through
    # an installed copy then.
    if ! "${as_nobody[@]}" test -r "$0" -a -x "$run" -a -x "$tpm"; then
        echo "SKIP: nobody cannot reach $0, $run or $tpm (a tree inside a directory only root may enter)"
        exit 77
    fi
    exec "${as_nobody[@]}" env HOME=/tmp "$BASH" "$0" "$@"
fi
if ! unshare --user --map-root-user true 2>/dev/null; then
    echo "SKIP: no unprivileged user namespaces here"
    exit 77
fi
work=$(mktemp -d /tmp/tavek-sim-permissions.XXXXXX) || exit 1
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
cd "$work" || exit 1

# The checks run inside one run, as the user; each failure is a line.
# shellcheck disable=SC2016
"$run" -- "$BASH" -c '
    want_uid=$1 want_gid=$2 tpm=$3
    fail() { echo "FAIL: $*"; }
    # run_tpm NAME WANT_STATUS ARGS...: tavek-tpm, its output in NAME.out.
    run_tpm() {
        local name=$1 want=$2 status
        shift 2
        "$tpm" "$@" >"$name.out" 2>&1 </dev/null
        status=$?
        [[ $status == "$want" ]] || fail "$name: tavek-tpm $*: status $status, wanted $want: $(cat "$name.out")"
    }

    [[ $(id -u):$(id -g) == "$want_uid:$want_gid" ]] || fail "the program runs as $(id -u):$(id -g), not the caller $want_uid:$want_gid"
    caps=$(awk "/^Cap(Eff|Prm|Amb):/ { print \$2 }" /proc/self/status | sort -u)
    [[ $caps == 0000000000000000 ]] || fail "the program has capabilities: $caps"
    [[ $(stat -c %u:%g /dev/tpmrm0) == "$want_uid:$want_gid" ]] ||
        fail "/dev/tpmrm0 belongs to $(stat -c %u:%g /dev/tpmrm0), not to the caller"

    # A directory of the caller without write permission stays so.
    printf "a-secret" >secret
    mkdir ro && chmod 0555 ro
    touch ro/file 2>/dev/null && fail "a file was made in a mode 0555 directory"
    for command in "seal secret ro/x.blob" "signer-create ro/x.blob"; do
        name=unwritable-${command%% *}
        # shellcheck disable=SC2086
        run_tpm "$name" 1 $command
        grep -q "ro.*Permission denied" "$name.out" || fail "$name: does not say why: $(cat "$name.out")"
        [[ ! -e ro/x.blob ]] || fail "$name: wrote into the mode 0555 directory"
    done

    # The node as chmod leaves it: only the owner bits count for the owner.
    hint="hint: permission denied on /dev/tpmrm0 (owner $(id -un), group $(id -gn), mode"
    while read -r mode want; do
        chmod "$mode" /dev/tpmrm0 || { fail "chmod $mode /dev/tpmrm0"; continue; }
        [[ $(stat -c %04a /dev/tpmrm0) == "$mode" ]] || fail "chmod $mode: the node shows mode $(stat -c %04a /dev/tpmrm0)"
        if [[ $want == works ]]; then
            run_tpm "probe-$mode" 0 probe
            run_tpm "seal-$mode" 0 seal secret "blob-$mode"
        else
            for command in probe seal; do
                name=$command-$mode
                args=(probe)
                [[ $command == probe ]] || args=(seal secret "blob-$mode")
                run_tpm "$name" 1 "${args[@]}"
                grep -qF "$hint $mode)" "$name.out" || fail "$name: no permission hint: $(cat "$name.out")"
                [[ ! -e blob-$mode ]] || fail "$name: made a blob"
            done
        fi
    done <<CASES
0000 denied
0066 denied
0600 works
0666 works
CASES
    # Nor may an ordinary user give the node away.
    chown 0 /dev/tpmrm0 2>/dev/null && fail "an ordinary user gave /dev/tpmrm0 to uid 0"
    [[ $(stat -c %u /dev/tpmrm0) == "$want_uid" ]] || fail "after a refused chown, the node belongs to $(stat -c %u /dev/tpmrm0)"
    chmod u+w ro
' permissions "$EUID" "$(id -g)" "$tpm" >"$work/inside.txt" 2>&1
status=$?
cat "$work/inside.txt"
failures=$(grep -c '^FAIL' "$work/inside.txt")
((status == 0)) || { echo "FAIL: the run ended with status $status"; failures=$((failures + 1)); }
((failures == 0)) && echo PASS
exit $((failures > 0))
