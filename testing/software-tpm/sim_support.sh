#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Sourced by `run` (running it alone only defines functions): the reason a
# user namespace was refused, arming faults and mutations given on the
# command line, and running the namespaced inside.

# One line naming the setting that forbids an ordinary user's namespaces.
# Only settings this kernel has are named: a sysctl is named only if its
# file exists. $1: the sysctl directory (a test may point it elsewhere).
userns_refused() {
    local sys=${1:-/proc/sys} setting='' name
    if [[ $(cat "$sys/kernel/unprivileged_userns_clone" 2>/dev/null) == 0 ]]; then
        setting='sysctl kernel.unprivileged_userns_clone=1'
    elif [[ $(cat "$sys/user/max_user_namespaces" 2>/dev/null) == 0 ]]; then
        setting='sysctl user.max_user_namespaces=15000'
    elif [[ $(cat "$sys/kernel/apparmor_restrict_unprivileged_userns" 2>/dev/null) == 1 ]]; then
        setting='sysctl kernel.apparmor_restrict_unprivileged_userns=0'
    else
        # None of them is set to refuse: name those that exist.
        for name in kernel/unprivileged_userns_clone user/max_user_namespaces \
            kernel/apparmor_restrict_unprivileged_userns; do
            [[ -e $sys/$name ]] || continue
            name=${name//\//.}
            setting+="${setting:+, }$name"
        done
        if [[ -n $setting ]]; then
            echo "this kernel does not let an ordinary user create user namespaces; check the settings $setting (see user_namespaces(7)), or run as root"
        else
            echo "this kernel does not let an ordinary user create user namespaces (see user_namespaces(7)); run as root"
        fi
        return
    fi
    echo "this kernel does not let an ordinary user create user namespaces; allow them with '$setting', or run as root"
}

# Outputs (--keep, --save-state, --export-ek-ca) are written as the caller,
# often root, into a place the caller names, which another user may have
# prepared. So a file is never written through: an existing target is
# unlinked and a fresh file made in its place (cp --remove-destination
# creates it with O_EXCL, which no link planted meanwhile can redirect), and
# a target that is a symbolic link, not a regular file or another user's
# file is refused. A directory is made fresh if it is missing; an existing
# one must be a real directory of the caller's that no one else may write
# to, since the files go inside it. The directory that holds the target is
# taken as named.

# output_target dir|file OPTION PATH: sets target to PATH made absolute
# (the directory it lies in resolved, its own name kept) after checking it
# with output_refusal; on failure sets output_error and returns 1.
output_target() {
    local kind=$1 option=$2 path=$3 parent base
    while [[ $path == */ && $path != / ]]; do path=${path%/}; done
    base=${path##*/} parent=.
    [[ $path != */* ]] || parent=${path%/*}
    [[ -n $parent ]] || parent=/
    if [[ -z $base || $base == . || $base == .. ]]; then
        output_error="$option $3: name the $kind itself, not . or .."
        return 1
    fi
    parent=$(cd "$parent" 2>/dev/null && pwd -P) || {
        output_error="$option $3: no such directory ${path%/*}"
        return 1
    }
    target=${parent%/}/$base
    if output_refusal "$kind" "$target"; then
        output_error="$option $3: $refusal"
        return 1
    fi
}

# output_refusal dir|file PATH: true, with the reason in refusal, when PATH
# must not be written as an output of that kind.
output_refusal() {
    local kind=$1 path=$2 mode
    refusal=
    if [[ -L $path ]]; then
        refusal="is a symbolic link"
    elif [[ ! -e $path ]]; then
        return 1
    elif [[ $kind == dir && ! -d $path ]]; then
        refusal="is not a directory"
    elif [[ $kind == file && ! -f $path ]]; then
        refusal="is not a regular file"
    elif [[ ! -O $path ]]; then
        refusal="belongs to another user"
    elif [[ $kind == dir ]]; then
        mode=$(stat -c %a -- "$path") || mode=777
        ((8#$mode & 8#022)) && refusal="is writable by other users"
    fi
    [[ -n $refusal ]]
}

# output_dir DIR MODE: DIR made with MODE if missing, else checked again.
output_dir() {
    if output_refusal dir "$1"; then
        output_error="$1 $refusal"
        return 1
    fi
    [[ -d $1 ]] || mkdir -m "$2" -- "$1" || { output_error="cannot create $1"; return 1; }
}

# output_file SOURCE TARGET: a fresh copy of SOURCE at TARGET.
output_file() {
    if output_refusal file "$2"; then
        output_error="$2 $refusal"
        return 1
    fi
    cp --no-dereference --remove-destination -- "$1" "$2" || { output_error="cannot write $2"; return 1; }
}

# output_tree SOURCE TARGET: TARGET, a directory, replaced by a fresh copy
# of the tree SOURCE (which the harness made: it holds no links).
# shellcheck disable=SC2034 # output_error is read by the caller
output_tree() {
    if output_refusal dir "$2"; then
        output_error="$2 $refusal"
        return 1
    fi
    # cp -a gives the directory the source's mode; it stays the caller's.
    rm -rf -- "$2" && mkdir -m 0700 -- "$2" && cp -a --no-dereference -- "$1/." "$2/" && chmod 0700 -- "$2" ||
        { output_error="cannot write $2"; return 1; }
}

# saved_state_refusal DIR: true, with the reason in refusal, when DIR is not
# a state saved by --save-state that can be read safely: swtpm, as the
# caller, opens and changes the files of the TPM state, so a symbolic link,
# a hard link or a special file in it would let whoever planted it choose
# what swtpm touches.
saved_state_refusal() {
    local dir=$1 sub bad
    refusal=
    for sub in "$dir" "$dir/tpm" "$dir/material"; do
        if [[ -L $sub ]]; then
            refusal="--state-from $dir: $sub is a symbolic link"
            return 0
        fi
    done
    if [[ ! -d $dir/tpm ]]; then
        refusal="--state-from $dir: no saved state there"
        return 0
    fi
    bad=$(find "$dir/tpm" "$dir/material" -mindepth 1 \( -type l -o \( -type f -links +1 \) -o \
        ! \( -type f -o -type d \) \) -print -quit 2>/dev/null)
    if [[ -n $bad ]]; then
        if [[ -L $bad ]]; then
            refusal="--state-from $dir: $bad is a symbolic link"
        elif [[ -f $bad ]]; then
            refusal="--state-from $dir: $bad has other hard links"
        else
            refusal="--state-from $dir: $bad is not a regular file"
        fi
        return 0
    fi
    return 1
}

# arm_controls CTL LINE...: each LINE is "fault<TAB>CC NTH RC MODE" or
# "mutate<TAB>CC SEED KIND [COUNT]", armed through the control files
# before the program starts. Sets arm_error on failure.
# shellcheck disable=SC2034 # arm_error is read by the caller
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
# and exits with the status the inside reports. The inside writes its exit
# status to the pipe named by TAVEK_SWTPM_STATUS_FD as it ends; no status
# there means the run ended some other way (unshare killed, or no
# namespace), which is the harness's own failure: 125. unshare ignores
# SIGTERM and SIGINT while it waits, so a SIGTERM or SIGHUP sent to the
# harness (a CI runner cancelling a job) ends the whole run here: unshare is
# killed, and its --kill-child takes the namespace, the program and the TPM
# with it. If the harness is killed outright, the parent-death signal does
# the same. SIGINT from a terminal reaches the program directly (same
# process group), so the harness only keeps waiting: a program that handles
# it goes on.
run_namespaced() {
    # A pipe both ends of which are this one descriptor (opened read-write
    # through /proc): the inside inherits it, and what it writes stays in
    # the pipe until it is read here.
    local status_fd
    exec {status_fd}<> <(:)
    export TAVEK_SWTPM_STATUS_FD=$status_fd
    # Started in the background, so bash would have it ignore SIGINT and
    # SIGQUIT, and the program would inherit that: env restores them.
    env --default-signal=INT,QUIT setpriv --pdeathsig KILL -- "$@" <&0 &
    local child=$! status reported=
    unset TAVEK_SWTPM_STATUS_FD
    trap 'kill -KILL "$child" 2>/dev/null; wait "$child" 2>/dev/null; exit 143' TERM
    trap 'kill -KILL "$child" 2>/dev/null; wait "$child" 2>/dev/null; exit 129' HUP
    # A handler, not "ignore": an ignored signal would stay ignored in the
    # program. A trapped signal interrupts wait, so wait again.
    trap ':' INT
    while :; do
        wait "$child" 2>/dev/null
        status=$?
        kill -0 "$child" 2>/dev/null || break
    done
    read -r -t 0.1 -u "$status_fd" reported
    if [[ ! $reported =~ ^[0-9]+$ ]]; then
        echo "${me:-software-tpm harness}: the run ended without its status (unshare exited with $status)" >&2
        exit "${harness_status:-125}"
    fi
    exit "$reported"
}

# program_start NAME COMMAND [ARGS...]: execs COMMAND as env(1) would, but a
# command that cannot be started is reported in NAME's words: status 127
# when it is not there, 126 when it is not executable or a directory. Runs
# in a shell of its own (see run_program), so its checks are made as the
# user the program runs as.
program_start() {
    local name=$1 command=$2 path
    shift
    path=$command
    if [[ $command != */* ]]; then
        path=$(type -P -- "$command") || path=
    fi
    if [[ -z $path || ! -e $path ]]; then
        echo "$name: $command: No such file or directory" >&2
        exit 127
    fi
    if [[ -d $path || ! -x $path ]]; then
        echo "$name: $command: Permission denied" >&2
        exit 126
    fi
    exec -- "$@"
}

# run_program NAME CALLER COMMAND [ARGS...]: runs the program and returns
# its status. CALLER is empty when root started the run: the program runs
# as root, as it was called. Else it is the UID:GID of the ordinary user who
# did: the harness is user 0 of its user namespace, and the program runs in
# a namespace of its own below it that maps that user to itself, so it runs
# as the caller without capabilities (they end at the execve of a non-root
# user), its files are the caller's, and the modes count for it as they do
# outside.
run_program() {
    local name=$1 caller=$2 start saved status
    shift 2
    start="$(declare -f program_start)"$'\nprogram_start "$@"'
    # The program writes to the harness's standard error; this shell's own
    # report of a program a signal ended ("line N: PID Killed ...") goes
    # nowhere, since the status (128+N) already says it.
    exec {saved}>&2
    if [[ -z $caller ]]; then
        { "$BASH" -c "$start" "$name" "$name" "$@" 2>&"$saved" {saved}>&-; } 2>/dev/null
    else
        { unshare --user --map-user="${caller%:*}" --map-group="${caller#*:}" -- \
            "$BASH" -c "$start" "$name" "$name" "$@" 2>&"$saved" {saved}>&-; } 2>/dev/null
    fi
    status=$?
    exec {saved}>&-
    return "$status"
}
