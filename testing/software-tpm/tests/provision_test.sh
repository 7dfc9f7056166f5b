#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# provision changes the TPM it is given for good, so it prepares only a
# software TPM of a harness. Stand-ins for a real TPM: the harness's own
# daemon mounted by hand outside the harness (a working TPM at a path, whose
# wire log shows whether anything reached it), a device file inside the
# harness that is not the daemon's, a TPM server over the network. Each is
# refused before any command is sent; a swtpm's own socket, as the VM stage
# uses, is provisioned.
#   provision_test.sh RUN FUSE_BIN
set -uo pipefail
run=${1:?usage: provision_test.sh RUN FUSE_BIN} fuse_bin=${2:?usage: provision_test.sh RUN FUSE_BIN}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
provision=$here/../provision
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The daemon mounted by hand, in a mount namespace of this test's own, with
# provision run against its logged node; what reached the TPM is printed.
private_mounts=(unshare --mount --propagation private)
((EUID == 0)) || private_mounts=(unshare --user --map-root-user --mount --propagation private)
mkdir -p "$tmp"/{mnt,state}
mkfifo "$tmp/ready"
out=$("${private_mounts[@]}" bash -c '
    tmp=$1 fuse_bin=$2 provision=$3
    "$fuse_bin" --mount "$tmp/mnt" --state "$tmp/state" --swtpm-log "$tmp/swtpm.log" --ready "$tmp/ready" \
        >"$tmp/daemon.log" 2>&1 &
    read -r line <"$tmp/ready"
    [[ $line == ready ]] || { echo "daemon: $line"; exit 1; }
    "$provision" "device:$tmp/mnt/tpm0" "$tmp/material" 2>&1
    echo "status=$?"
    echo "log=$(wc -l <"$tmp/mnt/log-tpm0")"
    kill -TERM %1; wait' bash "$tmp" "$fuse_bin" "$provision")
[[ $out == *"refused: $tmp/mnt/tpm0 is not inside the software-TPM harness"* && $out == *status=1* &&
    $out == *log=0* ]] || fail "the daemon's node outside the harness: '$out'"
[[ ! -e $tmp/material ]] || fail "the refused provisioning made its output directory"

# Inside the harness, TCTIs that reach no device of the harness's daemon.
while IFS='|' read -r tcti reason; do
    msg=$("$run" -- "$provision" "$tcti" "$tmp/out" 2>&1)
    got=$?
    [[ $got == 1 && $msg == *"refused: $reason"* ]] || fail "provision $tcti inside the harness: status $got, '$msg'"
done <<'CASES'
device:/dev/null|/dev/null is not a device file of the harness's TPM
device:/dev/no-such-tpm|no device file /dev/no-such-tpm
swtpm:host=127.0.0.1,port=2321|the TCTI swtpm:host=127.0.0.1,port=2321 reaches no TPM
mssim:host=localhost|the TCTI mssim:host=localhost reaches no TPM
tabrmd:|the TCTI tabrmd: reaches no TPM
CASES
# Inside, the harness's own node is taken (the run itself provisions
# through its direct node, so every run shows that).
"$run" -- "$provision" --pcrs-only device:/dev/tpm0 "$tmp/again" >/dev/null 2>&1 ||
    fail "provision of the harness's /dev/tpm0 inside the harness"

# A swtpm's own unix socket is provisioned; a FIFO in its place is not.
swtpm socket --tpm2 --tpmstate dir="$tmp/state" --ctrl type=unixio,path="$tmp/sock.ctrl" \
    --server type=unixio,path="$tmp/sock" --flags not-need-init,startup-clear --log file="$tmp/swtpm-sock.log" &
swtpm_pid=$!
for _ in $(seq 100); do [[ -S $tmp/sock ]] && break; sleep 0.05; done
"$provision" "swtpm:path=$tmp/sock" "$tmp/sock-material" >"$tmp/sock.out" 2>&1 ||
    fail "provision of a swtpm socket: $(cat "$tmp/sock.out")"
kill "$swtpm_pid"
wait "$swtpm_pid" 2>/dev/null
msg=$("$provision" "swtpm:path=$tmp/ready" "$tmp/out" 2>&1)
[[ $? == 1 && $msg == *"refused: no unix socket"* ]] || fail "provision of a FIFO as a socket: '$msg'"

((failures == 0)) && echo PASS
exit $((failures > 0))
