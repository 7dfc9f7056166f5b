#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# tavek-tpm-sim as a host developer gets it: installed (components runtime
# and sim) into a temporary prefix, or unpacked from the Debian packages,
# and run by an ordinary user, through an unprivileged user namespace. Runs
# tavek-tpm through it, checks the tpm0 layout, runs the cleanup, state and
# permissions tests against the installed command, checks its version and
# messages, and checks that the runs left no mount and no file behind.
#   installed_test.sh BUILD TESTS_DIR          (cmake --install from BUILD)
#   installed_test.sh --debs DIST TESTS_DIR    (the packages in DIST)
# Exit 77 (skipped) when the kernel refuses an ordinary user's namespaces,
# after checking that tavek-tpm-sim says so in one line.
set -uo pipefail
debs=
if [[ ${1:-} == --debs ]]; then shift; debs=${1:-}; fi
build=${1:?usage: installed_test.sh BUILD|--debs DIST TESTS_DIR}
tests=${2:?usage: installed_test.sh BUILD|--debs DIST TESTS_DIR}
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Everything the user needs lies in a directory anyone may enter (the build
# tree may be under root's home).
work=$(mktemp -d /tmp/tavek-sim-installed.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
if [[ -n $debs ]]; then
    for deb in "$debs"/*.deb; do
        [[ $deb == *-dbgsym_* ]] && continue
        dpkg-deb -x "$deb" "$work" || { echo "FAIL: cannot unpack $deb" >&2; exit 1; }
    done
    [[ -x $work/usr/bin/tavek-tpm-sim ]] || { echo "FAIL: no usr/bin/tavek-tpm-sim in $debs" >&2; exit 1; }
else
    for component in runtime sim; do
        cmake --install "$build" --prefix "$work/usr" --component "$component" >"$work/install.log" 2>&1 ||
            { cat "$work/install.log" >&2; echo "FAIL: cmake --install --component $component" >&2; exit 1; }
    done
fi
chmod 0755 "$work"
cp "$tests/cleanup_test.sh" "$tests/state_test.sh" "$tests/permissions_test.sh" "$work/"
mkdir -p "$work"/{home,tmp,cwd,out}

# The ordinary user: nobody when run as root, else whoever runs the test.
as_user=() user_name=$(id -un)
if ((EUID == 0)); then
    chown nobody: "$work"/{home,tmp,cwd,out}
    as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups) user_name=nobody
fi
user() {
    (cd "$work/cwd" && env -i PATH="$work/usr/bin:/usr/bin:/bin" HOME="$work/home" TMPDIR="$work/tmp" \
        TSS2_LOG=all+none "${as_user[@]}" "$@")
}
sim=$work/usr/bin/tavek-tpm-sim tpm=$work/usr/bin/tavek-tpm out=$work/out

if ! user unshare --user --map-root-user true 2>/dev/null; then
    msg=$(user "$sim" -- true 2>&1)
    status=$?
    [[ $status == 125 && $msg == *"user namespaces"* && $(wc -l <<<"$msg") == 1 ]] ||
        { echo "FAIL: refused user namespace: status $status, message '$msg'" >&2; exit 1; }
    echo "SKIP: no unprivileged user namespaces here: $msg"
    exit 77
fi

# The harness's own mounts (its FUSE file system, its /dev) and any under
# the test's directory, should one leak into this namespace; other programs
# on the machine may mount and unmount meanwhile.
harness_mounts() { grep -E " - (fuse\.tavek-swtpm|tmpfs tavek-dev) | $work/" /proc/self/mountinfo || true; }
mounts_before=$(harness_mounts)
shm_before=$(find /dev/shm -maxdepth 1 -user "$user_name" 2>/dev/null | sort)

# tavek-tpm against the default layout: the plug-in finds /dev/tpmrm0.
user "$sim" -- sh -c '
    set -e
    tavek-tpm probe >/dev/null
    printf "sealed-by-an-ordinary-user" > "$1/secret"
    tavek-tpm seal "$1/secret" "$1/blob"
    tavek-tpm unseal "$1/blob" "$1/unsealed"
    cmp "$1/secret" "$1/unsealed"
    grep -q name=Create "$TAVEK_SWTPM_CTL/log-tpmrm0"
    [ ! -s "$TAVEK_SWTPM_CTL/log-tpm0" ]' sh "$out" || fail "probe and seal/unseal round trip"
# The installed tavek-tpm's whole self-test: every step passes.
user "$sim" -- tavek-tpm selftest >"$out/selftest.txt" 2>&1 ||
    { cat "$out/selftest.txt" >&2; fail "tavek-tpm selftest"; }

# --layout tpm0: only /dev/tpm0, and the plug-in works through it.
user "$sim" --layout tpm0 -- sh -c '
    set -e
    [ ! -e /dev/tpmrm0 ] && [ -e /dev/tpm0 ] && [ "$TAVEK_SWTPM_LAYOUT" = tpm0 ]
    tavek-tpm probe >/dev/null
    tavek-tpm seal "$1/secret" "$1/blob0"
    grep -q name=Create "$TAVEK_SWTPM_CTL/log-tpm0"
    [ ! -s "$TAVEK_SWTPM_CTL/log-tpmrm0" ]' sh "$out" || fail "--layout tpm0"

# Exit status, signals, kills, state across runs, and permissions as the
# user has them, through the installed command.
user "$work/cleanup_test.sh" "$sim" || fail "cleanup test against the installed command"
user "$work/state_test.sh" "$sim" "$tpm" || fail "state test against the installed command"
user "$work/permissions_test.sh" "$sim" "$tpm" || fail "permissions test against the installed command"

# Its own words: its name, the project's version, the reason a command
# cannot start.
version=$(user "$tpm" --version 2>/dev/null | head -n 1)
msg=$(user "$sim" --version)
[[ $? == 0 && $msg == "tavek-tpm-sim ${version#tavek-tpm }" && -n ${version#tavek-tpm } ]] ||
    fail "--version: '$msg', wanted the version of '$version'"
msg=$(user "$sim" -- ./nosuch 2>&1)
status=$?
[[ $status == 127 && $msg == "tavek-tpm-sim: ./nosuch: No such file or directory" ]] ||
    fail "a missing command: status $status, '$msg'"

# A kernel that refuses: as root, a user namespace of our own mapping root
# and nobody, with user.max_user_namespaces set to 0 inside it; nobody then
# runs tavek-tpm-sim there and gets the one line naming the sysctl.
if ((EUID == 0)); then
    (
        unshare --user sh -c 'while [ ! -e "$1/mapped" ]; do sleep 0.05; done
            exec sh -c "echo 0 > /proc/sys/user/max_user_namespaces || exit 90
                exec setpriv --reuid=nobody --regid=nogroup --clear-groups \"\$1\" -- touch \"\$2/ran\"" \
                sh "$2" "$3"' sh "$work" "$sim" "$out" >"$work/refused.txt" 2>&1 &
        pid=$!
        self=$(readlink /proc/self/ns/user)
        for _ in $(seq 200); do [[ $(readlink /proc/$pid/ns/user) != "$self" ]] && break; sleep 0.05; done
        map=$'0 0 1\n65534 65534 1'
        cat <<<"$map" >/proc/$pid/uid_map && cat <<<"$map" >/proc/$pid/gid_map
        touch "$work/mapped"
        wait "$pid"
    )
    status=$? msg=$(cat "$work/refused.txt")
    [[ $status == 125 && $msg == *"sysctl user.max_user_namespaces="* && $(wc -l <<<"$msg") == 1 &&
        ! -e $out/ran ]] || fail "refused user namespace: status $status, message '$msg'"
fi

# Nothing left behind: no mount in this namespace, no file in the working
# directory, home, temporary directory or /dev/shm.
[[ $(harness_mounts) == "$mounts_before" ]] || fail "the mounts changed: $(harness_mounts)"
for dir in cwd home tmp; do
    left=$(find "$work/$dir" -mindepth 1 | head -n 5)
    [[ -z $left ]] || fail "left in $dir: $left"
done
shm_after=$(find /dev/shm -maxdepth 1 -user "$user_name" 2>/dev/null | sort)
[[ $shm_after == "$shm_before" ]] || fail "left in /dev/shm: $(comm -13 <(echo "$shm_before") <(echo "$shm_after"))"

((failures == 0)) && echo PASS
exit $((failures > 0))
