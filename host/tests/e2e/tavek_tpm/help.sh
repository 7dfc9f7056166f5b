# shellcheck shell=bash
# SPDX-License-Identifier: Apache-2.0
# The cases of the group "help": every command's help, and plug-ins that end the
# process or get a signal (no TPM needed).
# Sourced by ../tavek_tpm_e2e.sh after helpers.sh, whose names these use.
# shellcheck disable=SC2154

case_help_every_command() {
  # The overview, and every command it lists: -h is --help, lines fit 80
  # columns (the search paths of the plug-in excepted), and the usage line
  # names exactly the options that the option list explains.
  "$tool" --help >overview.txt
  "$tool" -h | cmp -s - overview.txt || fail_check "tavek-tpm -h differs from --help"
  checks=$((checks + 1))
  long=$(grep -v '^  /' overview.txt | awk 'length > 80')
  [ -z "$long" ] || fail_check "overview lines over 80 columns: $long"
  commands=$(sed -n '/^commands:/,/^$/p' overview.txt | awk 'NR > 1 && /^  [a-z]/ { print $1 }')
  [ "$(echo "$commands" | wc -w)" -ge 12 ] || fail_check "overview lists only: $commands"
  for command in $commands; do
    checks=$((checks + 1))
    "$tool" "$command" --help >help.txt
    "$tool" "$command" -h | cmp -s - help.txt || fail_check "$command -h differs from --help"
    long=$(awk 'length > 80' help.txt)
    [ -z "$long" ] || fail_check "$command help over 80 columns: $long"
    # The usage paragraph may wrap; options are the "  --name" lines.
    usage=$(sed -n '1,/^$/p' help.txt | tr '\n' ' ')
    listed=$(sed -n '/^options:/,/^$/p' help.txt | awk '/^  --/ { print $1 }' | sort)
    in_usage=$(echo "$usage" | grep -o -- '--[a-z-]*' | sort)
    [ "$(echo "$listed" | grep -vx -- --help)" = "$in_usage" ] ||
      fail_check "$command: usage names '$in_usage', options list '$listed'"
    case $command in
    verify | verify-quote | blob-export | blob-import) ! grep -q -- --plugin help.txt || fail_check "$command lists --plugin but loads no plug-in" ;;
    *) grep -q -- '--plugin PATH' help.txt || fail_check "$command does not list --plugin" ;;
    esac
  done
  checks=$((checks + 1))
  "$tool" verify-quote --help | grep -q '^usage: tavek-tpm verify-quote --nonce HEX ' ||
    fail_check "verify-quote's usage shows --nonce as optional"
  run verify_refuses_plugin 2 "unknown option --plugin" "$tool" verify --plugin x.so a b c
  # Summaries that wrap continue under their first word, not at column 0.
  checks=$((checks + 1))
  unindented=$(sed -n '/^commands:/,/^$/p' overview.txt | sed '1d;$d' | grep -v '^  ')
  [ -z "$unindented" ] || fail_check "overview lines not indented: $unindented"
}

case_fatal_plugin_last_words() {
  # When the plug-in ends the process, its last words reach the terminal,
  # and the selftest rows already done are there.
  echo abc >secret
  checks=$((checks + 1))
  (ulimit -c 0 && "$tool" --plugin "$fatal_plugin" seal secret fatal.blob) >fatal.out 2>fatal.err
  rc=$?
  [ "$rc" -eq 134 ] && grep -qx 'tavek-tpm-plugin: fatal: out of memory' fatal.err ||
    fail_check "a fatal ending in seal: exit $rc, stderr: $(cat fatal.err)"
  checks=$((checks + 1))
  ! compgen -G '.fatal.blob.*' >/dev/null || fail_check "a fatal ending in seal left $(compgen -G '.fatal.blob.*')"
  checks=$((checks + 1))
  (ulimit -c 0 && "$tool" --plugin "$fatal_plugin" selftest) >fatal.out 2>fatal.err
  grep -qx 'tavek-tpm-plugin: fatal: out of memory' fatal.err && grep -q '^probe  *pass ' fatal.out &&
    grep -q '^plug-in  *pass ' fatal.out || fail_check "a fatal ending in selftest: $(cat fatal.out fatal.err)"
}

case_not_dumpable_from_start() {
  # The process cannot be dumped or traced by others of its user from its
  # start: the files under its /proc entry then belong to root, not to the
  # user running it.
  checks=$((checks + 1))
  if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
    mkdir dumpable && chmod 0777 dumpable && mkfifo dumpable/key && chmod 0666 dumpable/key
    user_copies
    setpriv --reuid=12345 --regid=12345 --clear-groups "$user_tool" verify dumpable/key msg sig >/dev/null 2>&1 &
    verify_pid=$!
    exec 3<>dumpable/key # a writer that never blocks; closing it is the reader's end of file
    if wait_for_open "$verify_pid" dumpable/key; then
      owner=$(stat -c %u "/proc/$verify_pid/status")
      [ "$owner" = 0 ] || fail_check "tavek-tpm run by uid 12345 is dumpable (/proc entry owned by $owner)"
    else
      fail_check "tavek-tpm run by uid 12345 never opened its input"
    fi
    exec 3>&-
    wait "$verify_pid"
  else
    echo "note: not root or no setpriv; the non-dumpable check is skipped"
  fi
}

case_twin_hint_only_for_silent() {
  echo abc >secret
  # The hint to load the twin only when the plug-in loaded is not the twin.
  twin_hint="the diagnostic plug-in libtavek_tpm_plugin_diag.so prints the reason"
  run silent_plugin_gets_twin_hint 1 "$twin_hint" "$tool" --plugin "$quiet_plugin" seal secret q.blob
  mkdir twin && cp "$quiet_plugin" twin/libtavek_tpm_plugin_diag.so
  run twin_gets_no_twin_hint 1 "tavek_tpm_seal failed" "$tool" --plugin twin/libtavek_tpm_plugin_diag.so seal secret q.blob
  checks=$((checks + 1))
  ! grep -qF "$twin_hint" "$work/.stderr" || fail_check "the twin itself was told to load the twin"
}

case_tss2_log_warnings() {
  # TSS2_LOG at debug or trace prints secrets; tavek-tpm says so.
  checks=$((checks + 1))
  TSS2_LOG=all+debug "$tool" --help 2>&1 >/dev/null | grep -q 'TSS2_LOG=all+debug logs at debug or trace level, which shows secrets' ||
    fail_check "no warning for TSS2_LOG=all+debug"
  checks=$((checks + 1))
  [ -z "$(TSS2_LOG=esys+TRACE "$tool" --help 2>&1 >/dev/null | grep -v 'shows secrets')" ] &&
    [ -n "$(TSS2_LOG=esys+TRACE "$tool" --help 2>&1 >/dev/null)" ] || fail_check "no warning for TSS2_LOG=esys+TRACE"
  checks=$((checks + 1))
  [ -z "$(TSS2_LOG=all+warning "$tool" --help 2>&1 >/dev/null)" ] || fail_check "a warning for TSS2_LOG=all+warning"
}

case_signal_during_call() {
  # A signal that comes while the plug-in works (the fake one raises it in
  # the call): SIGABRT ends the process at once, the others when the call
  # is over; either way by that signal, and no output is left.
  echo abc >secret
  signal_plugin=$(dirname "$fake_plugin")/fake_plugin_signal.so
  for signal in ABRT INT TERM HUP QUIT; do
    number=$(kill -l "$signal")
    rm -rf sig && mkdir sig
    checks=$((checks + 1))
    (ulimit -c 0 && FAKE_PLUGIN_SIGNAL=$number exec env --default-signal "$tool" --plugin "$signal_plugin" seal secret sig/x.blob) \
      >sig.out 2>sig.err
    rc=$?
    [ "$rc" -eq $((128 + number)) ] || fail_check "SIG$signal during a call: exit $rc, wanted $((128 + number)): $(cat sig.err)"
    checks=$((checks + 1))
    [ -z "$(ls -A sig)" ] || fail_check "SIG$signal during a call left $(ls -A sig)"
    checks=$((checks + 1))
    if [ "$signal" = ABRT ]; then
      ! grep -q 'went on' sig.err || fail_check "SIGABRT during a call did not end it: $(cat sig.err)"
    else
      grep -q "the call went on after signal $number" sig.err || fail_check "SIG$signal did not wait for the call: $(cat sig.err)"
    fi
  done
  # An ignored signal stays ignored (nohup), and the command goes on.
  checks=$((checks + 1))
  FAKE_PLUGIN_SIGNAL=1 nohup "$tool" --plugin "$signal_plugin" seal secret sig/x.blob >sig.out 2>sig.err </dev/null
  rc=$?
  [ "$rc" -eq 1 ] && grep -q 'tavek_tpm_seal failed' sig.err || fail_check "SIGHUP under nohup: exit $rc: $(cat sig.err)"
}
