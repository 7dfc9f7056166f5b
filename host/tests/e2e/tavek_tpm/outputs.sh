# shellcheck shell=bash
# SPDX-License-Identifier: Apache-2.0
# The cases of the group "main.outputs": where outputs go and what they replace.
# Sourced by ../tavek_tpm_e2e.sh after helpers.sh, whose names these use.
# shellcheck disable=SC2154

case_output_targets() {
  needs sealed32 signer ak msg exported_signer
  # Every command that writes, over every target it must refuse or keep. OUT
  # stands for the target. A refused target is refused before the TPM is
  # asked; whatever happens, the target (and what a link points to) keeps its
  # bytes, and no temporary file is left beside it.
  writers=(
    "seal|blob|seal secret32 OUT"
    "unseal|secret|unseal sealed32.blob OUT"
    "signer-create|blob|signer-create OUT"
    "signer-public|public|signer-public signer.blob OUT"
    "sign|public|sign signer.blob msg OUT"
    "ak-create|blob|ak-create OUT"
    "ak-public|public|ak-public ak.blob OUT"
    "blob-import|blob|blob-import exported_signer/pub.bin exported_signer/priv.bin OUT"
    "quote|public|quote ak.blob OUT"
    "ek-cert|public|ek-cert OUT"
  )
  mkdir outdir full
  # One page of room: a file holding "old" fills it.
  full_fs=
  if mount -t tmpfs -o size=4k tmpfs full 2>/dev/null; then
    full_fs=full
  else
    echo "note: no tmpfs could be mounted; the failing-write cases are not run"
  fi
  # A directory no one may write in, not even root: a read-only bind mount.
  mkdir rodir
  ro_dir=
  if mount --bind rodir rodir 2>/dev/null && mount -o remount,ro,bind rodir 2>/dev/null; then
    ro_dir=rodir
  else
    echo "note: no read-only bind mount could be made; the unwritable-directory cases are not run"
  fi
  for row in "${writers[@]}"; do
    IFS='|' read -r command kind args <<<"$row"
    cmd=${args//OUT/outdir/target}
    for case in symlink fifo other_user hard_link; do
      target_case "$case"
      case $case in
      symlink) want="cannot write 'outdir/target': it is a symbolic link" ;;
      fifo) want="cannot write 'outdir/target': it is not a regular file" ;;
      other_user) want="cannot write 'outdir/target': it belongs to another user (uid $other_user)" ;;
      hard_link) want="cannot write 'outdir/target': it has 2 hard links" ;;
      esac
      # shellcheck disable=SC2086 # the command is split into words on purpose
      refused_output "output_${command}_$case" "$want" "$tool" --plugin "$plugin" $cmd
      outputs_kept "output_${command}_$case" "$case"
    done

    # A directory it cannot write: the command fails before the TPM is asked
    # and names the directory.
    if [ -n "$ro_dir" ]; then
      # shellcheck disable=SC2086
      refused_output "output_${command}_unwritable_directory" \
        "cannot write 'rodir/target': Read-only file system (cannot create a file in the directory 'rodir')" \
        "$tool" --plugin "$plugin" ${args//OUT/rodir/target}
    fi

    # A write that fails (a full file system) leaves the old file whole.
    if [ -n "$full_fs" ]; then
      echo old >full/target
      force=
      [ "$kind" = blob ] && force=--force
      full_cmd=${args//OUT/full/target}
      # shellcheck disable=SC2086
      run "output_${command}_failing_write" 1 "cannot write 'full/target': No space left on device" \
        tpm $command $force ${full_cmd#"$command" }
      checks=$((checks + 1))
      [ "$(cat full/target)" = old ] || fail_check "output_${command}_failing_write: the target changed"
      [ "$(ls -A full)" = target ] || fail_check "output_${command}_failing_write: left behind: $(ls -A full)"
    fi

    # An existing file: a blob is kept unless --force; anything else replaced.
    target_case existing
    if [ "$kind" = blob ]; then
      # shellcheck disable=SC2086
      refused_output "output_${command}_existing_blob" "it exists and may be the only copy of a key; --force replaces it" \
        "$tool" --plugin "$plugin" $cmd
      outputs_kept "output_${command}_existing_blob" existing
      # shellcheck disable=SC2086
      run "output_${command}_force" 0 "" tpm $command --force ${cmd#"$command" }
    else
      # shellcheck disable=SC2086
      run "output_${command}_replaces" 0 "" tpm $cmd
    fi
    checks=$((checks + 1))
    [ "$(cat outdir/target)" != old ] || fail_check "output_${command}: the target was not replaced"
    [ "$(cat outdir/victim)" = old ] || fail_check "output_${command}: the victim changed"
    [ -z "$(find outdir -name '.*')" ] || fail_check "output_${command}: left behind: $(find outdir -name '.*')"
    # Blobs and secrets for their owner only, under any umask; the rest by it.
    rm -f outdir/target
    # shellcheck disable=SC2086
    (umask 022 && tpm $cmd >/dev/null 2>&1)
    want_mode=600
    [ "$kind" = public ] && want_mode=644
    checks=$((checks + 1))
    [ "$(stat -c %a outdir/target 2>/dev/null)" = "$want_mode" ] ||
      fail_check "output_${command}: a new target has mode $(stat -c %a outdir/target 2>&1), wanted $want_mode"
  done
  rm -rf outdir
  [ -z "$full_fs" ] || umount full
  [ -z "$ro_dir" ] || umount rodir
}

case_unwritable_directory_as_user() {
  needs signer
  # The same as an ordinary user, who may use the TPM (the node is 0666 here)
  # but not write in the directory: refused at once, naming it.
  if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null && [ "$(stat -c %a /dev/tpmrm0)" = 666 ]; then
    user_copies
    mkdir ro3 && chmod 0555 ro3
    head -c 16 /dev/urandom >user_secret && chmod 0644 user_secret
    as_user=(setpriv --reuid="$other_user" --regid="$other_user" --clear-groups)
    for cmd in "seal user_secret ro3/x.blob" "signer-create ro3/x.blob" "signer-public signer.blob ro3/x.pem"; do
      # shellcheck disable=SC2086
      refused_output "unwritable_directory_as_user_${cmd%% *}" \
        "cannot write 'ro3/x.$([ "${cmd%% *}" = signer-public ] && echo pem || echo blob)': Permission denied (cannot create a file in the directory 'ro3')" \
        "${as_user[@]}" "$user_tool" --plugin "$user_plugin" $cmd
    done
    # And the user can seal where they may write: the TPM was open to them.
    mkdir rw3 && chown "$other_user" rw3
    run sealing_as_user 0 "sealed 16 bytes" "${as_user[@]}" "$user_tool" --plugin "$user_plugin" seal user_secret rw3/x.blob
    chmod 0700 "$work"
  else
    echo "note: not root, no setpriv or /dev/tpmrm0 not 0666; the ordinary user's unwritable directory is not tried"
  fi
}

case_blob_planted_before_rename() {
  needs secret32
  # A key blob that appears while the command works is kept: here it
  # appears after seal made its new file (which it does before reading its
  # input, here a FIFO) and before the commit. (One that appears after the
  # commit's own look is kept too: the unit tests plant it from inside.)
  mkfifo secret_fifo
  "$tool" --plugin "$plugin" seal secret_fifo raced.blob >race.out 2>race.err &
  seal_pid=$!
  exec 3<>secret_fifo # a writer that never blocks; closing it is seal's end of file
  checks=$((checks + 1))
  wait_for_open "$seal_pid" secret_fifo || fail_check "seal never opened its input"
  checks=$((checks + 1))
  holds_new_file "$seal_pid" "$PWD" || fail_check "seal opened its input before making its new file"
  echo planted >raced.blob
  cat secret32 >&3
  exec 3>&-
  wait "$seal_pid"
  rc=$?
  checks=$((checks + 1))
  [ "$rc" -eq 1 ] && grep -qF "tavek-tpm: seal: cannot write 'raced.blob': it exists and may be the only copy of a key; --force replaces it" race.err ||
    fail_check "a blob planted before the rename: exit $rc, $(cat race.out race.err)"
  checks=$((checks + 1))
  [ "$(cat raced.blob)" = planted ] || fail_check "the planted blob was replaced"
  checks=$((checks + 1))
  ! compgen -G '.raced.blob.*' >/dev/null || fail_check "the race left $(compgen -G '.raced.blob.*')"
}

case_output_edges() {
  needs secret32
  # A target name of 240 bytes is valid, new and replaced.
  long=$(printf 'n%.0s' {1..240})
  run long_target_name 0 "sealed 32 bytes" tpm seal secret32 "$long"
  run long_target_name_force 0 "sealed 32 bytes" tpm seal --force secret32 "$long"
  checks=$((checks + 1))
  [ -f "$long" ] && [ -z "$(find . -maxdepth 1 -name '.?*')" ] || fail_check "long_target_name: $(ls -A)"
  # A file-size limit is an error that names the file, not SIGXFSZ. (With
  # commands that need no TPM: the harness's device node is a FUSE file,
  # which the limit holds as well, unlike the kernel's.)
  needs exported_signer
  mkdir limited
  for row in "blob-import exported_signer/pub.bin exported_signer/priv.bin limited/x.blob|limited/x.blob" \
    "blob-export signer.blob limited|limited/pub.bin"; do
    IFS='|' read -r cmd file <<<"$row"
    checks=$((checks + 1))
    # shellcheck disable=SC2086
    message=$(ulimit -f 0 && "$tool" $cmd 2>&1)
    rc=$?
    [ "$rc" -eq 1 ] && [[ $message == *"cannot write '$file': File too large"* ]] ||
      fail_check "${cmd%% *} under ulimit -f 0: exit $rc: $message"
    checks=$((checks + 1))
    [ -z "$(ls -A limited)" ] || fail_check "${cmd%% *} under ulimit -f 0 left $(ls -A limited)"
  done
  # The directory is swapped for a link to another while seal waits for its
  # input: the blob lands in the directory it opened, nothing elsewhere.
  mkdir work theirs && mkfifo secret_fifo
  "$tool" --plugin "$plugin" seal secret_fifo work/x.blob >swap.out 2>swap.err &
  pid=$!
  exec 3<>secret_fifo
  checks=$((checks + 1))
  wait_for_open "$pid" secret_fifo || fail_check "seal never opened its input"
  mv work moved && ln -s theirs work
  cat secret32 >&3
  exec 3>&-
  wait "$pid"
  rc=$?
  checks=$((checks + 1))
  [ "$rc" -eq 0 ] && [ "$(ls -A moved)" = x.blob ] && [ -z "$(ls -A theirs)" ] ||
    fail_check "a directory swapped for a link: exit $rc, moved: $(ls -A moved), theirs: $(ls -A theirs), $(cat swap.err)"
}
