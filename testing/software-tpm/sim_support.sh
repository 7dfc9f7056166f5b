#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Sourced by `run` (running it alone only defines functions): the reason a
# user namespace was refused, arming faults and mutations given on the
# command line, and running the namespaced inside.

# One line naming the setting that forbids an ordinary user's namespaces.
# $1: the sysctl directory (a test may point it elsewhere).
userns_refused() {
    local sys=${1:-/proc/sys} setting
    if [[ $(cat "$sys/kernel/unprivileged_userns_clone" 2>/dev/null) == 0 ]]; then
        setting='sysctl kernel.unprivileged_userns_clone=1'
    elif [[ $(cat "$sys/user/max_user_namespaces" 2>/dev/null) == 0 ]]; then
        setting='sysctl user.max_user_namespaces=15000'
    elif [[ $(cat "$sys/kernel/apparmor_restrict_unprivileged_userns" 2>/dev/null) == 1 ]]; then
        setting='sysctl kernel.apparmor_restrict_unprivileged_userns=0'
    else
        setting='sysctl kernel.unprivileged_userns_clone=1 and user.max_user_namespaces > 0'
    fi
    echo "this kernel does not let an ordinary user create user namespaces; allow them with '$setting', or run as root"
}

# arm_controls CTL LINE...: each LINE is "fault<TAB>CC NTH RC MODE" or
# "mutate<TAB>CC SEED KIND [COUNT]", armed through the control files
# before the program starts. Sets arm_error on failure.
arm_controls() {
    local ctl=$1 line kind setting file
    shift
    for line in "$@"; do
        kind=${line%%$'\t'*} setting=${line#*$'\t'}
        case $kind in fault) file=faults ;; *) file=mutate ;; esac
        if ! echo "arm $setting" 2>/dev/null >"$ctl/$file"; then
            arm_error="--$kind '$setting': refused (see the $file control file in the manual)"
            return 1
        fi
    done
}

# run_namespaced UNSHARE-COMMAND...: runs the unshare that starts the inside
# and exits with its status. unshare ignores SIGTERM and SIGINT while it
# waits, so a SIGTERM or SIGHUP sent to the harness (a CI runner cancelling
# a job) ends the whole run here: unshare is killed, and its --kill-child
# takes the namespace, the program and the TPM with it. If the harness is
# killed outright, the parent-death signal does the same. SIGINT from a
# terminal reaches the program directly (same process group), so the
# harness only keeps waiting: a program that handles it goes on.
run_namespaced() {
    # Started in the background, so bash would have it ignore SIGINT and
    # SIGQUIT, and the program would inherit that: env restores them.
    env --default-signal=INT,QUIT setpriv --pdeathsig KILL -- "$@" <&0 &
    local child=$! status
    trap 'kill -KILL "$child" 2>/dev/null; wait "$child"; exit 143' TERM
    trap 'kill -KILL "$child" 2>/dev/null; wait "$child"; exit 129' HUP
    # A handler, not "ignore": an ignored signal would stay ignored in the
    # program. A trapped signal interrupts wait, so wait again.
    trap ':' INT
    while :; do
        wait "$child"
        status=$?
        kill -0 "$child" 2>/dev/null || break
    done
    exit "$status"
}
