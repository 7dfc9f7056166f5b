#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# End to end test of tavek-tpm against the software TPM. Runs inside the
# harness (testing/software-tpm/run), which puts a TPM behind /dev/tpmrm0
# and names its provisioned material in TAVEK_TPM_* variables.
#
#   tavek_tpm_e2e.sh TAVEK_TPM PLUGIN FAKE_PLUGIN GROUP [FOREIGN_DIR] [CASE...]
#
# PLUGIN is the diagnostic plug-in; the silent one lies beside it.
#
# Every case is a function case_NAME, named by what it checks, that makes
# what it needs in a directory of its own and runs in a subshell of its own:
# no case reads what another left. The table at the end puts each case in a
# group, one harness layout each; GROUP runs one group (or, for "main", every
# main.* group), and CASE... only the cases named. The summary names every
# case that failed.
#
# GROUP main.*:       every subcommand's main path on a working TPM, and the
#                     bad-input table (FOREIGN_DIR: blobs of another TPM)
# GROUP make-foreign: write blobs made on this TPM into FOREIGN_DIR, so that
#                     a later run (another TPM) can offer them as foreign
# GROUP no-tpm:       no device node at all
# GROUP denied:       /dev/tpmrm0 refuses every open
# GROUP owner-auth:   the owner hierarchy has a password
# GROUP lockout:      the TPM is in dictionary-attack lockout
# GROUP no-ek-cert:   no certificate at NV 0x01C0000A (none at all, or an RSA
#                     one at 0x01C00002 only)
# GROUP ek-padded:    the certificate is followed by padding in NV
# GROUP help:         every command's help, and a plug-in that ends the
#                     process or gets a signal (no TPM needed)
# GROUP interrupted:  every writing command killed at random points
#                     (TAVEK_KILL_RUNS runs per command, 100 by default)
set -uo pipefail

tool=$1 plugin=$2 fake_plugin=$3 group=$4 foreign=${5:-}
shift $(($# < 5 ? $# : 5))
only_cases=("$@")
silent_plugin=$(dirname "$plugin")/libtavek_tpm_plugin.so
fatal_plugin=$(dirname "$fake_plugin")/fake_plugin_fatal.so
quiet_plugin=$(dirname "$fake_plugin")/fake_plugin_silent.so
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit

failures=0
checks=0

# The TPM 2.0 command codes and response codes the cases arm the harness
# with, by their TPM 2.0 names (TPM_CC_ without its prefix, TPM_RC_ with it).
declare -A tpm_cc=([CreatePrimary]=0x131 [ReadPublic]=0x173)
declare -A tpm_rc=([TPM_RC_FAILURE]=0x101 [TPM_RC_TESTING]=0x90a)

# arm_faults COMMAND RC NTH...: the NTH COMMAND from now on is answered RC
# and never reaches the TPM, for each NTH (each fault fires once).
arm_faults() {
  local command=$1 code=$2 nth
  shift 2
  for nth in "$@"; do echo "arm ${tpm_cc[$command]} $nth ${tpm_rc[$code]} instead"; done >"$TAVEK_SWTPM_CTL/faults"
}
clear_faults() { echo clear >"$TAVEK_SWTPM_CTL/faults"; }
# arm_mutation COMMAND SEED KIND COUNT: COMMAND's next COUNT answers damaged.
arm_mutation() { echo "arm ${tpm_cc[$1]} $2 $3 $4" >"$TAVEK_SWTPM_CTL/mutate"; }
clear_mutations() { echo clear >"$TAVEK_SWTPM_CTL/mutate"; }

nonce=00112233445566778899aabbccddeeff
other_user=12345
wire_log=${TAVEK_SWTPM_CTL:-}/log-tpmrm0
export TPM2TOOLS_TCTI=device:/dev/tpmrm0
primary="tpm2_createprimary -C o -g sha256 -G ecc256:null:aes128cfb -a 'fixedtpm|fixedparent|sensitivedataorigin|userwithauth|restricted|decrypt' -c primary.ctx"

tpm() { "$tool" --plugin "$plugin" "$@"; }

fail_check() {
  echo "FAIL: $1" >&2
  failures=$((failures + 1))
}

# run NAME WANT_RC WANT_TEXT CMD...: runs CMD, checks the exit status and
# that WANT_TEXT appears in its output. A failing tavek-tpm must say why in
# one line "tavek-tpm: ..." on standard error, then at most the plug-in's
# event and one "hint: " line; a succeeding one must say nothing there.
run() {
  local name=$1 want_rc=$2 want_text=$3
  shift 3
  checks=$((checks + 1))
  "$@" >"$work/.stdout" 2>"$work/.stderr" </dev/null
  local rc=$?
  local err_lines
  err_lines=$(wc -l <"$work/.stderr")
  if [ "$rc" -ne "$want_rc" ]; then
    fail_check "$name: exit $rc, wanted $want_rc; stderr: $(cat "$work/.stderr")"
    return
  fi
  if [ -n "$want_text" ] && ! grep -qF -- "$want_text" "$work/.stdout" "$work/.stderr"; then
    fail_check "$name: output lacks '$want_text'; stdout: $(head -c 300 "$work/.stdout"); stderr: $(cat "$work/.stderr")"
    return
  fi
  # Only tavek-tpm is held to the one-line rule, not openssl.
  if [ "$1" != tpm ] && [ "$1" != "$tool" ]; then
    return
  fi
  if [ "$rc" -ne 0 ] && ! failure_lines_ok "$work/.stderr"; then
    fail_check "$name: wanted 'tavek-tpm: ...', at most an event and one hint on stderr, got: $(cat "$work/.stderr")"
  elif [ "$rc" -eq 0 ] && [ "$err_lines" -ne 0 ]; then
    fail_check "$name: succeeded but wrote to stderr: $(cat "$work/.stderr")"
  fi
}

# failure_lines_ok FILE: FILE holds "tavek-tpm: ..." and then, in this
# order, at most one plug-in event line and at most one hint line.
failure_lines_ok() {
  local lines
  lines=$(wc -l <"$1")
  [ "$lines" -ge 1 ] && [ "$lines" -le 3 ] || return 1
  head -n 1 "$1" | grep -q '^tavek-tpm: ' || return 1
  tail -n +2 "$1" | awk '
    /^(ERROR|WARN|INFO|DEBUG|TRACE) tavek_tpm_plugin(::[A-Za-z_:]+)?: / { if (seen_event || seen_hint) exit 1; seen_event = 1; next }
    /^hint: / { if (seen_hint) exit 1; seen_hint = 1; next }
    { exit 1 }'
}

# hinted NAME WANT_REASON WANT_HINT CMD...: CMD fails with exit 1, the
# plug-in's event holds WANT_REASON and the hint line holds WANT_HINT.
hinted() {
  local name=$1 want_reason=$2 want_hint=$3
  shift 3
  run "$name" 1 "" "$@"
  checks=$((checks + 1))
  local event hint
  event=$(sed -n 2p "$work/.stderr")
  hint=$(sed -n '/^hint: /p' "$work/.stderr")
  if [[ $event != *"$want_reason"* ]]; then
    fail_check "$name: event '$event' lacks '$want_reason'"
  elif [[ $hint != *"$want_hint"* ]]; then
    fail_check "$name: hint '$hint' lacks '$want_hint'"
  fi
}

# remedies NAME [WANT_TEXT]: every command that the last hint names in
# single quotes (a quote after a space or a parenthesis) runs as printed, in the order printed, as a user types it
# (no TPM2TOOLS_TCTI: tpm2-tools find the device themselves); each must
# succeed, and WANT_TEXT must appear in what they print.
remedies() {
  local name=$1 want=${2:-} hint remedy ran=0
  hint=$(sed -n '/^hint: /p' "$work/.stderr")
  : >"$work/.remedies"
  while IFS= read -r remedy; do
    ran=1
    checks=$((checks + 1))
    env -u TPM2TOOLS_TCTI sh -c "$remedy" >>"$work/.remedies" 2>&1 </dev/null ||
      fail_check "$name: the hint's '$remedy' failed: $(tail -n 5 "$work/.remedies")"
  done < <(grep -oE "(^|[ (])'[^']+'" <<<"$hint" | sed -E "s/^[ (]?'//; s/'\$//")
  checks=$((checks + 1))
  [ "$ran" -eq 1 ] || fail_check "$name: the hint names no command: $hint"
  # tpm2-tools align their columns with spaces, as many as the release's
  # version takes.
  if [ -n "$want" ] && ! tr -s ' ' <"$work/.remedies" | grep -qF -- "$want"; then
    fail_check "$name: the hint's commands do not show '$want': $(head -c 300 "$work/.remedies")"
  fi
}

# same NAME FILE_A FILE_B: the two files hold the same bytes.
same() {
  checks=$((checks + 1))
  cmp -s "$2" "$3" || fail_check "$1: $2 and $3 differ"
}

# Quote results taken apart and put together again, for forging them.
# le32 N: N as four little-endian bytes.
le32() {
  local n=$1
  printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((n & 255)) $((n >> 8 & 255)) $((n >> 16 & 255)) $((n >> 24 & 255)))"
}
# quote_field FILE K: the bytes of field K (1 to 4) of a quote result.
quote_field() {
  local file=$1 k=$2 offset=0 i length
  for ((i = 1; i <= k; i++)); do
    length=$(od -An -tu4 --endian=little -j "$offset" -N 4 "$file" | tr -d ' ')
    if [ "$i" -eq "$k" ]; then
      tail -c +"$((offset + 5))" "$file" | head -c "$length"
      return
    fi
    offset=$((offset + 4 + length))
  done
}
# make_quote ATTEST SIG POINT OUT: a quote result from its parts.
make_quote() {
  {
    le32 "$(stat -c %s "$1")" && cat "$1"
    le32 64 && cat "$2"
    le32 1 && printf '\xff'
    le32 65 && cat "$3"
  } >"$4"
}
# der_to_raw DER RAW: an OpenSSL DER signature as 64 bytes r || s.
der_to_raw() {
  local hex
  hex=$(openssl asn1parse -inform DER -in "$1" | sed -n 's/.*INTEGER *:\([0-9A-Fa-f]*\)$/\1/p' |
    while read -r n; do printf '%64s' "$n" | tr ' ' 0; done)
  printf "$(printf '%s' "$hex" | sed 's/../\\x&/g')" >"$2"
}

# wait_for_open PID FILE: waits (at most a minute, never as a measure of
# speed) until process PID holds FILE open; fails if it ends first.
wait_for_open() {
  local pid=$1 file i fd
  file=$(readlink -f "$2")
  for ((i = 0; i < 600; i++)); do
    for fd in /proc/"$pid"/fd/*; do
      [ "$(readlink "$fd" 2>/dev/null)" = "$file" ] && return 0
    done
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# holds_new_file PID DIR: process PID holds a new file in DIR open, an
# unnamed one (O_TMPFILE) or a named ".NAME.<random>.tmp".
holds_new_file() {
  local fd target
  for fd in /proc/"$1"/fd/*; do
    target=$(readlink "$fd" 2>/dev/null) || continue
    case $target in
    "$2"/\#*" (deleted)" | "$2"/.*.tmp) return 0 ;;
    esac
  done
  return 1
}

# printed PREFIX: the line of the last run's output that starts with PREFIX.
printed() { sed -n "s/^  \($1 .*\)\$/\1/p" "$work/.stdout"; }
tools_ok() { # NAME CMD...: a tpm2-tools step that must succeed
  local name=$1
  shift
  checks=$((checks + 1))
  "$@" >"$work/.tools" 2>&1 || fail_check "$name: $* failed: $(cat "$work/.tools")"
}

# target_case CASE: makes outdir/target (and outdir/victim) for CASE.
target_case() {
  rm -rf outdir && mkdir outdir
  echo old >outdir/victim
  case $1 in
  symlink) ln -s victim outdir/target ;;
  fifo) mkfifo outdir/target ;;
  other_user) echo old >outdir/target && chown "$other_user" outdir/target && chmod 0666 outdir/target ;;
  hard_link) ln outdir/victim outdir/target ;;
  existing) echo old >outdir/target ;;
  esac
}
# refused_output NAME WANT_TEXT COMMAND...: fails with WANT_TEXT, asks the
# TPM nothing, changes neither target nor victim.
refused_output() {
  local name=$1 want=$2
  shift 2
  echo clear >"$wire_log"
  run "$name" 1 "$want" timeout 20 "$@"
  checks=$((checks + 1))
  [ -z "$(cat "$wire_log")" ] || fail_check "$name: the TPM was asked before the target was refused: $(head -3 "$wire_log")"
}
outputs_kept() { # NAME CASE
  checks=$((checks + 1))
  [ "$(cat outdir/victim)" = old ] || fail_check "$1: the victim file changed"
  if [ "$2" != fifo ] && [ "$2" != symlink ]; then
    [ "$(cat outdir/target)" = old ] || fail_check "$1: the target changed"
  fi
  [ "$2" != symlink ] || [ -L outdir/target ] || fail_check "$1: the link was replaced"
  [ -z "$(find outdir -name '.*')" ] || fail_check "$1: left behind: $(find outdir -name '.*')"
}

# needs WHAT...: makes in the case's directory what it starts from, each
# undamaged on this TPM: secret32 (32 random bytes), secret200, sealed32
# (sealed32.blob of secret32), signer (signer.blob, .pem, .raw), ak (ak.blob,
# ak.pem), quote (quote.bin over $nonce by ak.blob), msg, sig (sig.raw of
# msg by signer.blob), tampered (tampered.blob: sealed32.blob with its
# wrapped private part altered), exported_signer (signer.blob's two files).
needs() {
  local what
  for what in "$@"; do
    case $what in
    secret32) [ -e secret32 ] || head -c 32 /dev/urandom >secret32 ;;
    secret200) head -c 200 /dev/urandom >secret200 ;;
    sealed32) needs secret32 && tpm seal secret32 sealed32.blob ;;
    signer)
      tpm signer-create signer.blob && tpm signer-public signer.blob signer.pem &&
        tpm signer-public --raw signer.blob signer.raw
      ;;
    ak) tpm ak-create ak.blob && tpm ak-public ak.blob ak.pem ;;
    quote) { [ -e ak.blob ] || needs ak; } && tpm quote --nonce "$nonce" ak.blob quote.bin ;;
    msg) printf 'message to sign\n' >msg ;;
    sig) { [ -e signer.blob ] || needs signer; } && needs msg && tpm sign signer.blob msg sig.raw ;;
    tampered)
      { [ -e sealed32.blob ] || needs sealed32; } && cp sealed32.blob tampered.blob &&
        printf '\x5a' | dd of=tampered.blob bs=1 seek=20 conv=notrunc 2>/dev/null
      ;;
    exported_signer)
      { [ -e signer.blob ] || needs signer; } && mkdir -p exported_signer &&
        tpm blob-export signer.blob exported_signer
      ;;
    esac >/dev/null 2>"$work/.needs" || {
      fail_check "setup: cannot make $what: $(cat "$work/.needs")"
      return 1
    }
  done
}

# --- cases --------------------------------------------------------------------

case_no_tpm_probe_and_seal() {
  run probe_without_tpm 1 "no usable TPM" tpm probe
  run probe_prints_version 1 "interface version: 3" tpm probe
  echo -n abc >secret
  run seal_without_tpm 1 "tavek_tpm_seal failed" tpm seal secret blob
  # One size rule, TPM or none: too long a secret is refused while it is read.
  head -c 257 /dev/zero >secret257
  run seal_too_long_without_tpm 2 "'secret257' holds more than 256 bytes, the limit for a secret; many TPMs take at most 128" \
    tpm seal secret257 blob
  run ek_cert_without_tpm 1 "tavek_tpm_ek_certificate failed" tpm ek-cert
  no_device="hint: no TPM device: neither /dev/tpmrm0 nor /dev/tpm0 exists"
  hinted hint_no_device_probe "no usable TPM" "$no_device" tpm probe
  hinted hint_no_device_seal "TPM context: " "$no_device" tpm seal secret blob
}

case_no_tpm_selftest_says_why() {
  run selftest_without_tpm 1 "selftest: FAILED" tpm selftest
  checks=$((checks + 1))
  grep -q '^device  *FAIL .*no TPM device node' "$work/.stdout" ||
    fail_check "selftest without TPM: the device step does not say why: $(cat "$work/.stdout")"
  grep -q '^hint (device): no TPM device' "$work/.stdout" ||
    fail_check "selftest without TPM: no device hint: $(cat "$work/.stdout")"
  grep -q '^seal-unseal  *skip ' "$work/.stdout" ||
    fail_check "selftest without TPM: operations not skipped: $(cat "$work/.stdout")"
  run selftest_json_without_tpm 1 "" tpm selftest --json
  checks=$((checks + 1))
  jq -e '.passed == false and (.steps[] | select(.step == "device") | .result == "FAIL")' "$work/.stdout" >/dev/null ||
    fail_check "selftest --json without TPM: $(cat "$work/.stdout")"
}

case_denied_hints() {
  denied="hint: permission denied on /dev/tpmrm0 (owner root, group root, mode "
  hinted hint_denied_probe "no usable TPM" "$denied" tpm probe
  echo -n abc >secret
  hinted hint_denied_seal "TPM context: " "$denied" tpm seal secret blob
  hinted hint_denied_names_tss "TPM context: " "the usual way in is the tss group" tpm signer-create blob
}

case_owner_password_hint() {
  echo -n abc >secret
  hinted hint_owner_password "TPM2_CreatePrimary: " "'tpm2_getcap properties-variable' shows ownerAuthSet: 1" \
    tpm seal secret blob
  remedies hint_owner_password "ownerAuthSet: 1"
}

case_lockout_hints_and_reset() {
  echo -n abc >secret
  lockout_hint="the TPM is in dictionary-attack lockout"
  hinted hint_lockout_seal "DA lockout mode" "$lockout_hint" tpm seal secret blob
  hinted hint_lockout_names_recovery "DA lockout mode" "TPM2_PT_LOCKOUT_INTERVAL seconds" tpm signer-create blob
  hinted hint_lockout_names_reset "DA lockout mode" "tpm2_dictionarylockout --clear-lockout" tpm ak-create blob
  # Once an administrator has run the hint's commands, the same call works.
  remedies hint_lockout_names_reset "TPM2_PT_LOCKOUT_INTERVAL"
  run sealing_after_da_reset 0 "sealed 3 bytes" tpm seal secret blob
}

case_ek_cert_not_provisioned() {
  run ek_cert_not_provisioned 1 "tavek_tpm_ek_certificate failed" tpm ek-cert cert.der
  [ ! -e cert.der ] || fail_check "ek-cert wrote a file although it failed"
  hinted hint_no_ek_cert "EK cert NV index" "many TPMs carry only an RSA one, at 0x01C00002" tpm ek-cert
  remedies hint_no_ek_cert
  run selftest_without_ek_cert 1 "selftest: FAILED" tpm selftest
  checks=$((checks + 1))
  grep -q '^ek-cert  *FAIL ' "$work/.stdout" && grep -q '^quote  *pass ' "$work/.stdout" ||
    fail_check "selftest without EK certificate: $(cat "$work/.stdout")"
}

case_ek_cert_padding_dropped() {
  run ek_cert_padded 0 "bytes of padding after the certificate in NV were dropped" tpm ek-cert cert.der
  same ek_cert_padded_trimmed cert.der "$TAVEK_TPM_EK_CERT"
}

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

# user_copies: copies of tavek-tpm and the plug-in that another user may
# run wherever the build tree is (a clone under /root is out of their
# reach); sets user_tool and user_plugin, and opens $work to them.
user_copies() {
  chmod 0755 "$work"
  local dir=$work/user-bin
  if [ ! -d "$dir" ]; then
    mkdir -m 0755 "$dir"
    cp "$tool" "$plugin" "$dir/"
    chmod 0755 "$dir"/*
  fi
  user_tool=$dir/$(basename "$tool") user_plugin=$dir/$(basename "$plugin")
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

case_probe_and_help() {
  run probe 0 "TPM: available" tpm probe
  run probe_says_what_it_checked 0 \
    "checked: the plug-in opened /dev/tpmrm0 and sent the TPM no command; 'tavek-tpm selftest' checks that the TPM works" \
    tpm probe
  # The check it points at runs as printed.
  checks=$((checks + 1))
  pointed=$(grep -o "'tavek-tpm [^']*'" "$work/.stdout" | tr -d "'")
  PATH=$(dirname "$tool"):$PATH sh -c "$pointed" >"$work/.pointed" 2>&1 ||
    fail_check "probe points at '$pointed', which failed: $(tail -n 3 "$work/.pointed")"
  run probe_names_plugin 0 "plug-in: $plugin" tpm probe
  run help_overview 0 "verify-quote" "$tool" --help
  for command in probe seal unseal signer-create signer-public sign verify ak-create ak-public quote verify-quote ek-cert; do
    run "help_$command" 0 "usage: tavek-tpm $command" "$tool" "$command" --help
  done
  # Help fits 80 columns: the signing and attestation commands' own help, and
  # their lines in the overview.
  for command in signer-create signer-public sign verify ak-create ak-public quote verify-quote ek-cert; do
    checks=$((checks + 1))
    wide=$({ "$tool" "$command" --help; "$tool" --help | grep "^  $command "; } | awk 'length > 80')
    [ -z "$wide" ] || fail_check "help of $command is wider than 80 columns: $wide"
  done
  checks=$((checks + 1))
  "$tool" verify-quote --help | grep -q '^usage: tavek-tpm verify-quote --nonce HEX --ak PUBKEY ' ||
    fail_check "verify-quote's usage line does not show --nonce and --ak as required"
}

case_seal_unseal_sizes() {
  # Seal and unseal secrets of the sizes that matter: one byte, and the 128
  # bytes this TPM still takes (libtpms refuses an empty secret, see below).
  for size in 1 32 128; do
    head -c "$size" /dev/urandom >"secret$size"
    run "seal_$size" 0 "sealed $size bytes" tpm seal "secret$size" "sealed$size.blob"
    run "unseal_$size" 0 "unsealed $size bytes" tpm unseal "sealed$size.blob" "unsealed$size"
    same "unseal_$size" "secret$size" "unsealed$size"
  done
  tpm unseal sealed32.blob - >unsealed_stdout 2>/dev/null
  same unseal_to_stdout secret32 unsealed_stdout
  tpm seal - sealed_stdin.blob <secret32 >/dev/null && tpm unseal sealed_stdin.blob - >unsealed_stdin 2>/dev/null
  same seal_from_stdin secret32 unsealed_stdin
}

case_sign_and_verify() {
  # Signing, checked by OpenSSL's own command line as well as by verify.
  run signer_create 0 "signer key created" tpm signer-create signer.blob
  run signer_public_pem 0 "public key written: signer.pem (PEM)" tpm signer-public signer.blob signer.pem
  run signer_public_stdout 0 "BEGIN PUBLIC KEY" tpm signer-public signer.blob
  run signer_public_raw 0 "public key written: signer.raw (65-byte point)" tpm signer-public --raw signer.blob signer.raw
  checks=$((checks + 1))
  [ "$(stat -c %s signer.raw)" -eq 65 ] && [ "$(head -c 1 signer.raw | od -An -tx1 | tr -d ' ')" = 04 ] ||
    fail_check "signer-public --raw is not a 65-byte uncompressed point"
  openssl pkey -pubin -in signer.pem -outform DER 2>/dev/null | tail -c 65 >signer.pem.point
  same signer_public_pem_matches_raw signer.raw signer.pem.point

  printf 'message to sign\n' >msg
  run sign_raw 0 "64 bytes r||s" tpm sign signer.blob msg sig.raw
  run sign_der 0 "DER" tpm sign --der signer.blob msg sig.der
  checks=$((checks + 1))
  [ "$(stat -c %s sig.raw)" -eq 64 ] || fail_check "sign wrote $(stat -c %s sig.raw) bytes, wanted 64"
  run openssl_verifies_der 0 "Verified OK" openssl dgst -sha256 -verify signer.pem -signature sig.der msg
  # The 64-byte r || s turned into DER as tavek-tpm(1) shows it, for OpenSSL.
  r=$(head -c 32 sig.raw | od -An -v -tx1 | tr -d ' \n')
  s=$(tail -c 32 sig.raw | od -An -v -tx1 | tr -d ' \n')
  printf 'asn1=SEQUENCE:sig\n[sig]\nr=INTEGER:0x%s\ns=INTEGER:0x%s\n' "$r" "$s" >sig.cnf
  openssl asn1parse -genconf sig.cnf -noout -out sig.raw.der
  run openssl_verifies_raw_by_recipe 0 "Verified OK" openssl dgst -sha256 -verify signer.pem -signature sig.raw.der msg
  unset r s
  for form in raw der; do
    for key in signer.pem signer.raw; do
      run "verify_${form}_with_$key" 0 "signature OK" tpm verify "$key" msg "sig.$form"
    done
  done
  printf 'message to sign!\n' >other_msg
  run verify_other_message 1 "the signature does not verify" tpm verify signer.pem other_msg sig.raw
  run openssl_refuses_other_message 1 "Verification failure" openssl dgst -sha256 -verify signer.pem -signature sig.der other_msg
  tpm signer-create signer2.blob >/dev/null && tpm signer-public signer2.blob signer2.pem
  run verify_other_key 1 "the signature does not verify" tpm verify signer2.pem msg sig.der
  tpm sign signer.blob - sig_stdin.raw <msg >/dev/null
  run sign_from_stdin 0 "signature OK" tpm verify signer.pem msg sig_stdin.raw
}

case_quote_and_verify() {
  needs signer
  # Attestation: the key is enrolled, then quotes over a given nonce and over
  # a random one are checked against it and the PCR values the harness
  # provisioned.
  run ak_create 0 "attestation key created" tpm ak-create ak.blob
  run ak_public 0 "attestation key enrolled: ak.pem" tpm ak-public ak.blob ak.pem
  tpm signer-public ak.blob ak_by_signer_public.pem >/dev/null
  same ak_public_is_the_tpms_point ak.pem ak_by_signer_public.pem
  run ak_public_stdout 0 "BEGIN PUBLIC KEY" tpm ak-public ak.blob -
  nonce=00112233445566778899aabbccddeeff
  run quote_with_nonce 0 "nonce: $nonce" tpm quote --nonce "$nonce" ak.blob quote.bin
  run verify_quote 0 "PCR values: match" tpm verify-quote --nonce "$nonce" --ak ak.pem --pcrs "$TAVEK_TPM_PCRS" quote.bin
  run verify_quote_by_ak 0 "signature: OK, by the trusted attestation key ak.pem" tpm verify-quote --nonce "$nonce" --ak ak.pem quote.bin
  run verify_quote_prints_digest 0 "PCR digest: " tpm verify-quote --nonce "$nonce" --ak ak.pem quote.bin
  run verify_quote_pcrs_not_checked 0 "PCR values: not checked" tpm verify-quote --nonce "$nonce" --ak ak.pem quote.bin
  checks=$((checks + 1))
  ! grep -q 'PCR values: not checked' <("$tool" verify-quote --nonce "$nonce" --ak ak.pem --pcrs "$TAVEK_TPM_PCRS" quote.bin) ||
    fail_check "verify-quote --pcrs says the PCR values were not checked"
  run verify_quote_other_ak 1 "the quote names another attestation key than the trusted one" tpm verify-quote --nonce "$nonce" --ak signer.pem quote.bin
  run verify_quote_other_nonce 1 "the quote is over a different nonce" tpm verify-quote --nonce "${nonce%ff}fe" --ak ak.pem quote.bin
  run verify_quote_empty_nonce 1 "the quote is over a different nonce" tpm verify-quote --nonce "" --ak ak.pem quote.bin
  awk 'NR == 4 { $2 = "00" substr($2, 3) } { print }' "$TAVEK_TPM_PCRS" >wrong_pcrs.txt
  run verify_quote_other_pcrs 1 "does not match the expected PCR values" tpm verify-quote --nonce "$nonce" --ak ak.pem --pcrs wrong_pcrs.txt quote.bin
  run verify_quote_any_key_warns 0 "THIS RESULT PROVES NOTHING ABOUT THE TPM" tpm verify-quote --nonce "$nonce" --accept-any-key quote.bin
}

case_forged_quotes() {
  needs signer quote
  # Forged quotes. (a) A genuine attestation structure re-signed by a fresh
  # OpenSSL key, with that key in the quote's key field: the arithmetic holds,
  # so only the opt-out passes it, and says that it proves nothing.
  quote_field quote.bin 1 >attest.bin
  openssl ecparam -name prime256v1 -genkey -noout -out forger.key 2>/dev/null
  openssl pkey -in forger.key -pubout -outform DER 2>/dev/null | tail -c 65 >forger.point
  openssl dgst -sha256 -sign forger.key -out forger.der attest.bin
  der_to_raw forger.der forger.sig
  make_quote attest.bin forger.sig forger.point forged_a.bin
  run forged_openssl_key_refused 1 "the quote names another attestation key than the trusted one" tpm verify-quote --nonce "$nonce" --ak ak.pem forged_a.bin
  run forged_openssl_key_passes_only_unsafe 0 "PROVES NOTHING" tpm verify-quote --nonce "$nonce" --accept-any-key forged_a.bin
  quote_field quote.bin 4 >ak.point
  make_quote attest.bin forger.sig ak.point forged_a_ak_named.bin
  run forged_openssl_key_ak_named 1 "the signature does not verify under the trusted attestation key" tpm verify-quote --nonce "$nonce" --ak ak.pem forged_a_ak_named.bin

  # (b) The plug-in quotes with any key that loads, a signer key too; quote
  # refuses one before the TPM is asked. Such a key cannot be enrolled, and a
  # quote it signed (made here with 'sign' over the genuine structure) does
  # not pass the enrolled key.
  run quote_refuses_signer_blob 1 "'signer.blob' is a signer blob (an unrestricted signing key), which sign and signer-public take; quote takes an attestation-key blob" tpm quote --nonce "$nonce" signer.blob signer_quote.bin
  checks=$((checks + 1))
  [ ! -e signer_quote.bin ] || fail_check "quote wrote a quote made with a signer key"
  tpm sign signer.blob attest.bin signer_quote.sig >/dev/null
  make_quote attest.bin signer_quote.sig signer.raw signer_quote.bin
  run ak_public_refuses_signer 1 "'signer.blob' is a signer blob (an unrestricted signing key), which sign and signer-public take; ak-public takes an attestation-key blob" tpm ak-public signer.blob signer_ak.pem
  checks=$((checks + 1))
  [ ! -e signer_ak.pem ] || fail_check "ak-public wrote a key for a signer blob"
  run signer_quote_refused 1 "the quote names another attestation key than the trusted one" tpm verify-quote --nonce "$nonce" --ak ak.pem signer_quote.bin
  run signer_quote_passes_only_unsafe 0 "PROVES NOTHING" tpm verify-quote --nonce "$nonce" --accept-any-key signer_quote.bin

  # (c) A structure of the forger's making (here: every PCR digest byte
  # zero), signed with a signer key by 'sign', in the key field the signer
  # key or the enrolled one. The enrolled key is restricted: the TPM does not
  # sign such a structure with it at all.
  head -c $(($(stat -c %s attest.bin) - 32)) attest.bin >forged_attest.bin
  head -c 32 /dev/zero >>forged_attest.bin
  tpm sign signer.blob forged_attest.bin forged_c.sig >/dev/null
  make_quote forged_attest.bin forged_c.sig signer.raw forged_c.bin
  run forged_signer_sign_refused 1 "the quote names another attestation key than the trusted one" tpm verify-quote --nonce "$nonce" --ak ak.pem forged_c.bin
  run forged_signer_sign_passes_only_unsafe 0 "PROVES NOTHING" tpm verify-quote --nonce "$nonce" --accept-any-key forged_c.bin
  make_quote forged_attest.bin forged_c.sig ak.point forged_c_ak_named.bin
  run forged_signer_sign_ak_named 1 "the signature does not verify under the trusted attestation key" tpm verify-quote --nonce "$nonce" --ak ak.pem forged_c_ak_named.bin
  run ak_does_not_sign_forged_structure 1 "'ak.blob' is an attestation-key blob, which quote, ak-public and signer-public take; sign takes a signer blob" tpm sign ak.blob forged_attest.bin ak_forged.sig
}

case_ak_public_tpm_copy_differs() {
  needs ak
  # Enrollment takes the point the TPM reports for the loaded blob and wants it
  # equal to the blob's. No edited blob gets that far (the TPM refuses to load
  # it, see the bad-input table), so here the TPM itself answers ReadPublic
  # with bits flipped: with seed 1 they fall in the point, and the plug-in
  # hands that point on.
  arm_mutation ReadPublic 1 flip 1
  run ak_public_tpm_copy_differs 1 "the TPM holds another public key than the one ak.blob states" tpm ak-public ak.blob lied.pem
  clear_mutations
  checks=$((checks + 1))
  [ ! -e lied.pem ] || fail_check "ak-public wrote a key although the TPM's copy differed"
}

case_quote_nonces() {
  needs quote
  tpm quote ak.blob random_quote.bin >random_quote.out 2>/dev/null
  random_nonce=$(sed -n 's/^nonce: //p' random_quote.out)
  checks=$((checks + 1))
  [ "${#random_nonce}" -eq 64 ] || fail_check "quote without --nonce printed '$random_nonce', wanted 32 random bytes in hex"
  run verify_random_quote 0 "PCR values: match" tpm verify-quote --nonce "$random_nonce" --ak ak.pem --pcrs "$TAVEK_TPM_PCRS" random_quote.bin
  long_nonce=$(printf '%0128x' 7)
  run quote_64_byte_nonce 0 "nonce: $long_nonce" tpm quote --nonce "$long_nonce" ak.blob long_quote.bin
  run verify_64_byte_nonce 0 "nonce: matches" tpm verify-quote --nonce "$long_nonce" --ak ak.pem long_quote.bin
  run quote_empty_nonce 0 "nonce: " tpm quote --nonce "" ak.blob empty_quote.bin
  run verify_empty_nonce 0 "nonce: matches" tpm verify-quote --nonce "" --ak ak.pem empty_quote.bin
  run quote_empty_nonce_warns 0 "warning: the nonce is empty, so this quote proves no freshness: an earlier quote can be replayed as it" tpm quote --nonce "" ak.blob empty_quote.bin
  run verify_empty_nonce_warns 0 "warning: the nonce is empty, so this quote proves no freshness: an earlier quote can be replayed as it" tpm verify-quote --nonce "" --ak ak.pem empty_quote.bin
  checks=$((checks + 1))
  ! "$tool" verify-quote --nonce "$nonce" --ak ak.pem quote.bin | grep -q 'nonce is empty' ||
    fail_check "verify-quote warns of an empty nonce that is not empty"
}

case_ek_cert_as_stored() {
  # The EK certificate as the harness stored it, in both encodings.
  run ek_cert_der 0 "written to cert.der" tpm ek-cert cert.der
  same ek_cert_der_is_stored "$TAVEK_TPM_EK_CERT" cert.der
  run ek_cert_pem 0 "" tpm ek-cert --pem cert.pem
  openssl x509 -in cert.pem -outform DER -out cert.pem.der 2>/dev/null
  same ek_cert_pem_is_stored "$TAVEK_TPM_EK_CERT" cert.pem.der
  subject=$(openssl x509 -inform DER -in "$TAVEK_TPM_EK_CERT" -noout -subject -nameopt RFC2253 | sed 's/^subject=//')
  issuer=$(openssl x509 -inform DER -in "$TAVEK_TPM_EK_CERT" -noout -issuer -nameopt RFC2253 | sed 's/^issuer=//')
  run ek_cert_subject 0 "subject: ${subject:-(empty)}" tpm ek-cert
  run ek_cert_issuer 0 "issuer: $issuer" tpm ek-cert
  run ek_cert_validity 0 "valid until: " tpm ek-cert
  run ek_cert_pem_stdout 0 "BEGIN CERTIFICATE" tpm ek-cert --pem
}

case_build_tree_and_version() {
  # A tavek-tpm in its build tree loads the diagnostic plug-in of that tree,
  # and names nothing else.
  run probe_finds_build_tree_plugin 0 "plug-in: $plugin" "$tool" probe
  checks=$((checks + 1))
  [ "$("$tool" --help | sed -n '/in this order:/,/^$/p' | grep -c '^  /')" -eq 1 ] ||
    fail_check "a build-tree tavek-tpm looks beyond its build tree: $("$tool" --help)"
  # A copy elsewhere, or the same file reached by another path, is not the
  # build tree's program: only the exact path the kernel reports counts.
  cp "$tool" "$work/copied-tavek-tpm"
  checks=$((checks + 1))
  ! "$work/copied-tavek-tpm" --help | grep -qF "$plugin" ||
    fail_check "a copy of the build tree's tavek-tpm looks in the build tree"
  run version_names_host 0 "tavek-tpm " "$tool" --version
  run version_names_plugin 0 "plug-in: $plugin" "$tool" --version
  run version_names_interface 0 "interface version: 3" "$tool" --version
  run version_of_named_plugin 0 "plug-in: $silent_plugin" "$tool" --plugin "$silent_plugin" --version
}

case_unsealed_secret_modes() {
  needs sealed32
  # An unsealed secret is for its owner only, in a new file as in an old one.
  (umask 022 && tpm unseal sealed32.blob unsealed_private >/dev/null)
  install -m 0644 /dev/null unsealed_existing
  tpm unseal sealed32.blob unsealed_existing >/dev/null
  for file in unsealed_private unsealed_existing; do
    checks=$((checks + 1))
    [ "$(stat -c %a "$file")" = 600 ] || fail_check "unseal wrote $file with mode $(stat -c %a "$file")"
  done
  same unseal_0600_content secret32 unsealed_existing
}

case_selftest_passes() {
  # The selftest on a working TPM, as a table and as JSON.
  run selftest 0 "selftest: all steps passed" tpm selftest
  for step in device plug-in probe seal-unseal sign quote ek-cert; do
    checks=$((checks + 1))
    grep -q "^$step  *pass  *[0-9][0-9]*  " "$work/.stdout" || fail_check "selftest step $step: $(cat "$work/.stdout")"
  done
  run selftest_json 0 '"passed": true' tpm selftest --json
  checks=$((checks + 1))
  jq -e '.passed and .interface_version == 3 and (.tavek_tpm_version | length > 0) and ([.steps[].result] | length == 7 and all(. == "pass"))' \
    "$work/.stdout" >/dev/null || fail_check "selftest --json: $(cat "$work/.stdout")"
}

case_plugin_reason_and_hint() {
  needs msg
  # The plug-in's reason and the hint, for the causes this TPM can show.
  hinted hint_foreign_sealed "TPM2_Load (wrong TPM?)" "made on another TPM" tpm unseal "$foreign/sealed.blob" out
  hinted hint_foreign_signer "TPM2_Load (signer, wrong TPM?)" "made on another TPM" tpm sign "$foreign/signer.blob" msg sig
  hinted hint_foreign_ak "TPM2_Load (ak, wrong TPM?)" "made on another TPM" tpm quote "$foreign/ak.blob" q.bin
  head -c 200 /dev/urandom >secret200
  hinted hint_secret_200_bytes "TPM2_Create (seal): " "many TPMs seal at most 128 bytes" tpm seal secret200 b.blob
  # An empty secret, which every TPM refuses, is not sent at all.
  : >secret0
  echo clear >"$wire_log"
  run secret_empty 2 "tavek-tpm: seal: 'secret0' is empty: there is no secret to seal" tpm seal secret0 b.blob
  checks=$((checks + 2))
  [ -z "$(cat "$wire_log")" ] || fail_check "secret_empty: the TPM was asked: $(cat "$wire_log")"
  [ ! -e b.blob ] || fail_check "secret_empty: wrote b.blob"
}

case_failure_mode_and_self_test() {
  needs secret32
  # Failure mode and the self-test, as the TPM answers them (TPM_RC_FAILURE;
  # TPM_RC_TESTING on every try tpm2-tss makes).
  arm_faults CreatePrimary TPM_RC_FAILURE 1
  hinted hint_failure_mode "because of a TPM failure" "the TPM is in failure mode" tpm seal secret32 b.blob
  remedies hint_failure_mode
  arm_faults CreatePrimary TPM_RC_TESTING 1 2 3 4 5 6 7 8 9 10
  hinted hint_self_test "TPM is performing self-tests" "still running its self-test" tpm seal secret32 b.blob
  clear_faults
  remedies hint_self_test
  # Every step that makes a primary meets it, and the hint is shown once.
  arm_faults CreatePrimary TPM_RC_FAILURE 1 2 3 4 5 6
  run selftest_in_failure_mode 1 "selftest: FAILED" tpm selftest
  checks=$((checks + 1))
  [ "$(grep -c '^\(seal-unseal\|sign\|quote\) *FAIL ' "$work/.stdout")" -eq 3 ] ||
    fail_check "selftest in failure mode: not every operation failed: $(cat "$work/.stdout")"
  checks=$((checks + 1))
  grep -q '^hint (seal-unseal): the TPM is in failure mode' "$work/.stdout" ||
    fail_check "selftest in failure mode: $(cat "$work/.stdout")"
  checks=$((checks + 1))
  [ "$(grep -c 'the TPM is in failure mode' "$work/.stdout")" -eq 1 ] ||
    fail_check "selftest in failure mode repeats its hint: $(cat "$work/.stdout")"
  clear_faults
}

case_silent_plugin_names_twin() {
  needs sealed32
  # The silent plug-in says nothing; the host then names the likely causes and
  # the diagnostic plug-in.
  # A sealed blob whose wrapped private part was altered: the host takes it
  # for a sealed blob, the TPM refuses to load it.
  cp sealed32.blob tampered.blob
  printf '\x5a' | dd of=tampered.blob bs=1 seek=20 conv=notrunc 2>/dev/null
  run silent_plugin_names_twin 1 "the diagnostic plug-in libtavek_tpm_plugin_diag.so prints the reason" \
    "$tool" --plugin "$silent_plugin" unseal tampered.blob out
  checks=$((checks + 1))
  ! grep -q tavek_tpm_plugin: "$work/.stderr" || fail_check "the silent plug-in wrote an event: $(cat "$work/.stderr")"
}

case_tss2_log_lines() {
  needs secret200
  # tpm2-tss's own log lines reach the terminal only when TSS2_LOG asks.
  env -u TSS2_LOG "$tool" seal secret200 b.blob >/dev/null 2>tss_quiet.err
  checks=$((checks + 1))
  ! grep -q ':esys:' tss_quiet.err || fail_check "tpm2-tss log lines without TSS2_LOG: $(cat tss_quiet.err)"
  TSS2_LOG=esys+warning "$tool" seal secret200 b.blob >/dev/null 2>tss_loud.err
  checks=$((checks + 1))
  grep -q '^WARNING:esys:' tss_loud.err && grep -q '^ERROR tavek_tpm_plugin: tavek_tpm_seal: ' tss_loud.err ||
    fail_check "with TSS2_LOG set, tpm2-tss's lines or the event are missing: $(cat tss_loud.err)"
}

case_blob_export_to_tpm2_tools() {
  needs sealed32 signer ak msg
  # blob-export's files load with stock tpm2-tools under the storage primary
  # it prints (the lines are run as printed), and objects tpm2_create made
  # under that primary come back as blobs of the right kind.
  for kind in sealed signer ak; do
    mkdir "exported_$kind"
    blob=$kind.blob
    [ "$kind" = sealed ] && blob=sealed32.blob
    run "export_$kind" 0 "$primary" tpm blob-export "$blob" "exported_$kind"
    # Every indented line it printed, run as printed, in order, as one shell
    # script; the nonce a quote's lines chose is kept for the check.
    lines=$(sed -n 's/^  //p' "$work/.stdout")
    checks=$((checks + 1))
    [ "$(printf '%s\n' "$lines" | wc -l)" -ge 3 ] || fail_check "export_$kind printed too few lines: $lines"
    rm -f secret msg.sig quote.msg quote.sig pcrs.out
    tools_ok "export_${kind}_printed_lines" sh -euc "$lines"'
echo "${nonce:-}" >printed_nonce'
    checks=$((checks + 1))
    [ "$(stat -c %a "exported_$kind/pub.bin") $(stat -c %a "exported_$kind/priv.bin")" = "600 600" ] ||
      fail_check "export_$kind: modes $(stat -c %a "exported_$kind"/*)"
    # The help names every program whose line it printed.
    for program in $(printf '%s\n' "$lines" | grep -o '^tpm2_[a-z]*'); do
      checks=$((checks + 1))
      tpm blob-export --help | grep -q "$program" || fail_check "blob-export --help does not name $program"
    done
    case $kind in
    sealed) same tpm2_unseal_of_export secret32 secret ;;
    signer) run openssl_verifies_tpm2_sign 0 "Verified OK" openssl dgst -sha256 -verify signer.pem -signature msg.sig msg ;;
    ak)
      checks=$((checks + 1))
      [ "$(wc -c <printed_nonce)" -eq 33 ] || fail_check "the quote's printed lines chose no 16-byte nonce: $(cat printed_nonce)"
      tools_ok tpm2_checkquote_of_export tpm2_checkquote -u ak.pem -m quote.msg -s quote.sig -f pcrs.out \
        -q "$(cat printed_nonce)" -g sha256
      ;;
    esac
    # And back: the two files make the very blob they came from.
    run "import_$kind" 0 "imported " tpm blob-import "exported_$kind/pub.bin" "exported_$kind/priv.bin" "reimported_$kind.blob"
    same "import_${kind}_round_trip" "$blob" "reimported_$kind.blob"
  done
  run export_keeps_existing 1 "cannot write 'exported_sealed/pub.bin': it exists and may be the public area of a key kept beside it; --force replaces it" \
    tpm blob-export sealed32.blob exported_sealed
  run export_force 0 "" tpm blob-export --force sealed32.blob exported_sealed
  head -c 200 /dev/urandom >export_garbage.blob
  run export_refuses_garbage 1 "'export_garbage.blob' is not a key blob" tpm blob-export export_garbage.blob .
}

case_blob_import_from_tpm2_create() {
  needs secret32 msg
  # Objects of tpm2_create's making, under the printed primary. The sign and
  # restricted-sign templates are those of the plug-in's own keys.
  eval "$primary" >/dev/null
  created() { # NAME TPM2_CREATE_ARGS...: NAME.pub and NAME.priv
    local name=$1
    shift
    tools_ok "tpm2_create_$name" tpm2_create -C primary.ctx "$@" -u "$name.pub" -r "$name.priv"
  }
  created made_sealed -i secret32
  run import_made_sealed 0 "imported a sealed blob: made_sealed.blob" tpm blob-import made_sealed.pub made_sealed.priv made_sealed.blob
  run unseal_made_sealed 0 "unsealed 32 bytes" tpm unseal made_sealed.blob made_unsealed
  same unseal_made_sealed secret32 made_unsealed
  created made_signer -G ecc256 -a 'fixedtpm|fixedparent|sensitivedataorigin|userwithauth|sign'
  run import_made_signer 0 "imported a signer blob" tpm blob-import made_signer.pub made_signer.priv made_signer.blob
  tpm sign --der made_signer.blob msg made_signer.sig >/dev/null && tpm signer-public made_signer.blob made_signer.pem >/dev/null
  run openssl_verifies_made_signer 0 "Verified OK" openssl dgst -sha256 -verify made_signer.pem -signature made_signer.sig msg
  created made_ak -G ecc256:ecdsa-sha256:null -a 'fixedtpm|fixedparent|sensitivedataorigin|userwithauth|restricted|sign'
  run import_made_ak 0 "imported an attestation-key blob" tpm blob-import made_ak.pub made_ak.priv made_ak.blob
  tpm ak-public made_ak.blob made_ak.pem >/dev/null && tpm quote --nonce "$nonce" made_ak.blob made_ak.quote >/dev/null
  run verify_made_ak_quote 0 "nonce: matches" tpm verify-quote --nonce "$nonce" --ak made_ak.pem made_ak.quote
  # What no command takes is refused, naming the file; nothing is written.
  created made_rsa -G rsa2048
  created made_sign_decrypt -G ecc256 -a 'fixedtpm|fixedparent|sensitivedataorigin|userwithauth|sign|decrypt'
  created made_policy_only -G ecc256 -a 'fixedtpm|fixedparent|sensitivedataorigin|sign'
  created made_sha384 -G ecc256:ecdsa-sha384 -a 'fixedtpm|fixedparent|sensitivedataorigin|userwithauth|sign'
  : >empty.pub
  cat made_sealed.priv >trailing.priv && printf '\0' >>trailing.priv
  head -c 20 made_sealed.priv >short.priv
  no_kind="its key is of no kind tavek-tpm makes"
  for row in \
    "rsa|made_rsa.pub made_rsa.priv|'made_rsa.pub': $no_kind" \
    "sign_and_decrypt|made_sign_decrypt.pub made_sign_decrypt.priv|'made_sign_decrypt.pub': $no_kind" \
    "no_user_with_auth|made_policy_only.pub made_policy_only.priv|'made_policy_only.pub': the object lacks userWithAuth" \
    "ecdsa_sha384|made_sha384.pub made_sha384.priv|'made_sha384.pub': the key's scheme is not ECDSA with SHA-256" \
    "swapped|made_sealed.priv made_sealed.pub|and 'made_sealed.pub': 'made_sealed.priv' " \
    "trailing_private|made_sealed.pub trailing.priv|'trailing.priv' holds 1 bytes after its TPM2B_PRIVATE" \
    "short_private|made_sealed.pub short.priv|'short.priv' is not a TPM2B_PRIVATE" \
    "empty_public|empty.pub made_sealed.priv|'empty.pub' is not a TPM2B_PUBLIC"; do
    IFS='|' read -r name files want <<<"$row"
    rm -f refused.blob
    # shellcheck disable=SC2086 # the files are split into words on purpose
    run "import_refuses_$name" 1 "$want" tpm blob-import $files refused.blob
    checks=$((checks + 1))
    [ ! -e refused.blob ] || fail_check "import_refuses_$name: wrote refused.blob"
  done
}

# patched OUT IN OFFSET HEX: OUT is IN with the byte at OFFSET replaced by \xHEX.
patched() {
  cp "$2" "$1" && printf "\\x$4" | dd of="$1" bs=1 seek="$3" conv=notrunc 2>/dev/null
}

case_import_keeps_the_promise() {
  needs secret32
  # What would break the promise that the key never leaves the TPM, or what
  # TPM2_Load would refuse, is refused before the TPM is asked (the wire log
  # stays empty); what only the TPM can tell gets a hint that says why.
  eval "$primary" >/dev/null
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out soft.pem 2>/dev/null
  tools_ok tpm2_import_software_key tpm2_import -C primary.ctx -G ecc -i soft.pem -a 'sign|userwithauth' \
    -u soft.pub -r soft.priv
  tools_ok tpm2_create_signer tpm2_create -C primary.ctx -G ecc256 \
    -a 'fixedtpm|fixedparent|sensitivedataorigin|userwithauth|sign' -u signer.pub -r signer.priv
  tools_ok tpm2_create_sealed tpm2_create -C primary.ctx -i secret32 -u sealed.pub -r sealed.priv
  # TPM2B_PUBLIC: size (2), type (2), nameAlg (2), attributes (4, big-endian).
  patched reserved.pub signer.pub 9 73
  patched no_origin.pub signer.pub 9 52
  patched no_hash.pub signer.pub 5 06
  # TPM2B_PRIVATE: size (2), then the integrity HMAC's own size (2).
  patched long_hmac.priv signer.priv 2 ff
  patched short_hmac.priv signer.priv 3 14
  outside="so its key may exist outside this TPM"
  for row in \
    "software_key|soft.pub soft.priv|'soft.pub': the object lacks fixedTPM, $outside" \
    "key_not_made_by_tpm|no_origin.pub signer.priv|'no_origin.pub': the object lacks sensitiveDataOrigin, $outside" \
    "reserved_bits|reserved.pub signer.priv|'reserved.pub': its attributes 0x00040073 set reserved bits" \
    "name_alg|no_hash.pub signer.priv|'no_hash.pub': its nameAlg 0x0006 is no hash algorithm a TPM offers" \
    "private_sizes|signer.pub long_hmac.priv|'long_hmac.priv': its private part's integrity HMAC is 65312 bytes" \
    "hmac_size|signer.pub short_hmac.priv|'short_hmac.priv': its private part's integrity HMAC is 20 bytes"; do
    IFS='|' read -r name files want <<<"$row"
    rm -f refused.blob
    echo clear >"$wire_log"
    # shellcheck disable=SC2086 # the files are split into words on purpose
    run "import_refuses_$name" 1 "$want" tpm blob-import $files refused.blob
    checks=$((checks + 2))
    [ ! -e refused.blob ] || fail_check "import_refuses_$name: wrote refused.blob"
    [ -z "$(cat "$wire_log")" ] || fail_check "import_refuses_$name: the TPM was asked: $(cat "$wire_log")"
  done
  # A pub and a priv of two objects join (only the TPM can tell), and the
  # load names that cause beside a blob of another TPM.
  tools_ok tpm2_create_other_sealed tpm2_create -C primary.ctx -i secret32 -u other.pub -r other.priv
  run import_two_objects 0 "imported a sealed blob" tpm blob-import sealed.pub other.priv pair.blob
  hinted two_objects_hint "integrity check failed" "its two parts come from two different objects" \
    tpm unseal pair.blob out
  # An object with a password of its own imports, and its authorization
  # fails, once: the hint says not to retry, and the lockout counter shows
  # that the one try was counted.
  tools_ok tpm2_create_password_object tpm2_create -C primary.ctx -i secret32 -p 'pw' -u pw.pub -r pw.priv
  run import_password_object 0 "imported a sealed blob" tpm blob-import pw.pub pw.priv pw.blob
  hinted password_hint "the authorization HMAC check failed" \
    "has a password of its own (it was made with one, as by tpm2_create -p), which tavek-tpm cannot give; every try counts toward the TPM's dictionary-attack lockout, so do not retry" \
    tpm unseal pw.blob out
  checks=$((checks + 1))
  # Read whole first: grep -q leaving early would end tpm2_getcap with SIGPIPE,
  # which pipefail takes for a failed check.
  local counter
  counter=$(tpm2_getcap properties-variable | grep LOCKOUT_COUNTER)
  [[ $counter == *"TPM2_PT_LOCKOUT_COUNTER: 0x1" ]] ||
    fail_check "password_hint: the lockout counter is not 1: $counter"
  tpm2_dictionarylockout --clear-lockout >/dev/null 2>&1 || fail_check "cannot clear the lockout counter again"
}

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

case_blob_export_pair_whole() {
  needs signer
  # DIR is made when missing (one level, for its owner only), as the
  # README's 'tavek-tpm blob-export secret.blob out' needs.
  run export_makes_dir 0 "written as out/pub.bin" tpm blob-export signer.blob out
  checks=$((checks + 1))
  [ "$(stat -c %a out)" = 700 ] && [ -s out/pub.bin ] && [ -s out/priv.bin ] ||
    fail_check "export_makes_dir: $(stat -c %a out) $(ls -A out)"
  run export_into_dir_with_slash 0 "tpm2_load -C primary.ctx -u slash/pub.bin -r slash/priv.bin" tpm blob-export signer.blob slash/
  run export_makes_one_level 1 "cannot make the directory 'none/out': No such file or directory" \
    tpm blob-export signer.blob none/out
  checks=$((checks + 1))
  [ ! -e none ] || fail_check "export_makes_one_level: made $(find none)"
  # An existing pub.bin alone is a public area, and nothing is written.
  mkdir lone && echo old >lone/pub.bin
  run export_refuses_public_area 1 "cannot write 'lone/pub.bin': it exists and may be the public area of a key kept beside it; --force replaces it" \
    tpm blob-export signer.blob lone
  checks=$((checks + 1))
  [ "$(ls -A lone)" = pub.bin ] && [ "$(cat lone/pub.bin)" = old ] || fail_check "export_refuses_public_area: $(ls -A lone)"
  # A priv.bin that appears while the command waits for its input (a FIFO)
  # and that it may not replace is kept, and no pub.bin is written. (One
  # that appears after the commit's look, which removes the pub.bin written
  # again, the unit tests plant from inside.)
  for force in "" --force; do
    rm -rf pair && mkdir pair && rm -f blob_fifo && mkfifo blob_fifo
    "$tool" blob-export $force blob_fifo pair >pair.out 2>pair.err &
    pid=$!
    exec 3<>blob_fifo
    checks=$((checks + 1))
    wait_for_open "$pid" blob_fifo || fail_check "blob-export $force never opened its input"
    # A file it may replace with --force, a link it may not.
    if [ -z "$force" ]; then echo planted >pair/priv.bin; else ln -s planted pair/priv.bin; fi
    cat signer.blob >&3
    exec 3>&-
    wait "$pid"
    rc=$?
    checks=$((checks + 1))
    [ "$rc" -eq 1 ] && grep -qF "tavek-tpm: blob-export: cannot write 'pair/priv.bin': " pair.err ||
      fail_check "export_pair_planted $force: exit $rc, $(cat pair.out pair.err)"
    checks=$((checks + 1))
    [ "$(ls -A pair)" = priv.bin ] && { [ "$(cat pair/priv.bin)" = planted ] || [ "$(readlink pair/priv.bin)" = planted ]; } ||
      fail_check "export_pair_planted $force: left $(ls -A pair)"
  done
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

# Every writing command, killed at random points by SIGKILL, SIGINT, SIGTERM,
# SIGHUP and SIGQUIT in turn, TAVEK_KILL_RUNS times each (100 unless set), in every
# other round of five over outputs that exist (replaced with --force where
# the command needs it): what it leaves is its complete output, the old
# file or nothing, both files of a pair from the same run, and no other file
# (a secret least of all). SIGKILL alone cannot be held: one that lands in
# the single system call between the two names of a pair, or between the
# second name of a replacing commit and its rename, leaves half a pair or
# that name. Such ends are counted and may be at most 2 % of the SIGKILL
# runs (a new file named from the start, for one, leaves half of them).
case_interrupted_outputs() {
  needs sealed32 signer ak exported_signer msg
  local runs=${TAVEK_KILL_RUNS:-100}
  ulimit -c 0 # SIGQUIT: no core of a process that holds a secret
  writers=(
    "seal|seal FORCE secret32 k/out|out|size"
    "unseal|unseal sealed32.blob k/out|out|same"
    "signer-create|signer-create FORCE k/out|out|size"
    "signer-public|signer-public signer.blob k/out|out|same"
    "sign|sign signer.blob msg k/out|out|size"
    "ak-create|ak-create FORCE k/out|out|size"
    "ak-public|ak-public ak.blob k/out|out|same"
    "quote|quote --nonce $nonce ak.blob k/out|out|size"
    "ek-cert|ek-cert k/out|out|same"
    "blob-import|blob-import FORCE exported_signer/pub.bin exported_signer/priv.bin k/out|out|same"
    "blob-export|blob-export FORCE signer.blob k|pub.bin priv.bin|same"
  )
  local signals=(KILL INT TERM HUP QUIT) total=0 leftovers=0 partial=0 killed=0 sigkills=0 sigkill_ends=0
  for row in "${writers[@]}"; do
    IFS='|' read -r command args outputs compare <<<"$row"
    # A run to the end: what a complete output is, and how long one takes.
    rm -rf k reference && mkdir k
    local start end
    start=$(date +%s%N)
    # shellcheck disable=SC2086
    tpm ${args//FORCE/} >/dev/null 2>&1 || fail_check "interrupted_$command: the reference run failed"
    end=$(date +%s%N)
    mv k reference
    local span=$(((end - start) / 1000 + 2000)) i
    for ((i = 0; i < runs; i++)); do
      local signal=${signals[$((i % 5))]} existing=$((i / 5 % 2)) file
      rm -rf k && mkdir k
      if [ "$existing" -eq 1 ]; then
        for file in $outputs; do echo old >"k/$file"; done
      fi
      local cmd=${args//FORCE/$([ "$existing" -eq 1 ] && echo --force)}
      # shellcheck disable=SC2086
      env --default-signal "$tool" --plugin "$plugin" $cmd >/dev/null 2>&1 &
      local pid=$!
      local delay=$(((RANDOM * 32768 + RANDOM) % (span + 1)))
      sleep "$(printf '%d.%06d' $((delay / 1000000)) $((delay % 1000000)))"
      kill -s "$signal" "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
      local rc=$? new=0 old=0 faults=()
      total=$((total + 1))
      [ "$signal" = KILL ] && sigkills=$((sigkills + 1))
      [ "$rc" -ne 0 ] && killed=$((killed + 1))
      while IFS= read -r file; do
        if [[ " $outputs " != *" $file "* ]]; then
          leftovers=$((leftovers + 1))
          faults+=("left k/$file")
          continue
        fi
        if [ "$existing" -eq 1 ] && [ "$(cat "k/$file")" = old ]; then
          old=$((old + 1))
          continue
        fi
        new=$((new + 1))
        if [ "$compare" = same ]; then
          cmp -s "k/$file" "reference/$file" || fail_check "interrupted_$command by SIG$signal: k/$file is not complete"
        else
          [ "$(stat -c %s "k/$file")" = "$(stat -c %s "reference/$file")" ] ||
            fail_check "interrupted_$command by SIG$signal: k/$file has $(stat -c %s "k/$file") bytes"
        fi
      done < <(find k -mindepth 1 -maxdepth 1 -printf '%f\n')
      if [ "$new" -ne 0 ] && [ "$new" -ne "$(echo "$outputs" | wc -w)" ]; then
        partial=$((partial + 1))
        faults+=("a partial pair ($new new, $old old): $(ls -A k | tr '\n' ' ')")
      fi
      if [ "${#faults[@]}" -gt 0 ]; then
        if [ "$signal" = KILL ]; then
          sigkill_ends=$((sigkill_ends + 1))
          echo "note: interrupted_$command by SIGKILL: ${faults[*]}"
        else
          fail_check "interrupted_$command by SIG$signal: ${faults[*]}"
        fi
      fi
    done
    rm -rf k reference
  done
  checks=$((checks + total + 1))
  echo "interrupted: $total runs ($killed ended by the signal), $leftovers files left behind, $partial partial pairs;" \
    "$sigkill_ends of $sigkills SIGKILL runs left either"
  [ $((sigkill_ends * 50)) -le "$sigkills" ] || fail_check "interrupted: $sigkill_ends of $sigkills SIGKILL runs left files or half a pair"
}

case_bad_input_table() {
  needs sealed32 signer ak quote sig tampered
  # Every row: name, exit status, text the one-line error must hold, command.

  head -c 10 sealed32.blob >truncated.blob
  head -c 200 /dev/urandom >garbage.blob
  : >empty.blob
  head -c 257 /dev/urandom >secret257
  head -c 258 /dev/urandom >secret258
  head -c 129 /dev/urandom >secret129
  head -c 100 quote.bin >truncated_quote.bin
  cp quote.bin flipped_quote.bin
  # A byte inside the signature field (field 1 is at most a few hundred bytes).
  sig_offset=$(($(stat -c %s quote.bin) - 4 - 65 - 4 - 1 - 40))
  # XORed, never set: a signature byte that already held the new value (1 in
  # 256 quotes) would leave the quote as it was.
  sig_byte=$(od -An -tu1 -j "$sig_offset" -N1 quote.bin | tr -d ' ')
  # shellcheck disable=SC2059
  printf "\\$(printf '%03o' $((sig_byte ^ 0x55)))" | dd of=flipped_quote.bin bs=1 seek="$sig_offset" conv=notrunc 2>/dev/null
  cmp -s quote.bin flipped_quote.bin && fail_check "the flipped quote is the quote"
  cat quote.bin empty.blob >trailing_quote.bin && printf '\0' >>trailing_quote.bin
  mkdir adir
  echo hello >not_a_key.pem
  head -c 63 sig.raw >sig63
  head -c 72 /dev/zero >sig72
  head -c 73 /dev/zero >sig73
  # A blob may carry bytes after its public area, up to the limit.
  cp sealed32.blob blob2166 && head -c $((2166 - $(stat -c %s sealed32.blob))) /dev/zero >>blob2166
  cp blob2166 blob2167 && printf '\0' >>blob2167
  cat sig.raw >sig65 && printf '\0' >>sig65
  # Blobs whose public area was edited: its attributes live at 4 + L + 4 (after
  # type and nameAlg); restricted is bit 16, in the second attribute byte.
  # Any edit changes the key's name, which the TPM's integrity check covers,
  # so an edited blob no longer loads: the AK with restricted cleared is
  # refused by its attributes first, the signer key marked restricted and the
  # AK with one bit of its point flipped are refused by the TPM.
  edit_public_byte() { # BLOB OFFSET_IN_PUBLIC XOR OUT
    local private_length byte
    private_length=$(od -An -tu4 --endian=little -N 4 "$1" | tr -d ' ')
    byte=$(od -An -tu1 -j "$((4 + private_length + $2))" -N 1 "$1" | tr -d ' ')
    cp "$1" "$4"
    printf "$(printf '\\x%02x' $((byte ^ $3)))" | dd of="$4" bs=1 seek="$((4 + private_length + $2))" conv=notrunc 2>/dev/null
  }
  edit_public_byte ak.blob 5 1 ak_unrestricted.blob
  # fixedTPM is bit 1, in the last attribute byte.
  edit_public_byte ak.blob 7 2 ak_unfixed.blob
  edit_public_byte signer.blob 5 1 signer_restricted.blob
  edit_public_byte ak.blob 87 1 ak_point_altered.blob

  bad_inputs=(
    "no_command|2|usage: tavek-tpm|$tool"
    "unknown_command|2|unknown command 'frob'|$tool frob"
    "unknown_global_option|2|unknown option --frob|$tool --frob probe"
    "plugin_option_without_value|2|--plugin needs a value|$tool --plugin"
    "missing_operands|2|expected IN BLOB, got 1 operand|tpm seal secret32"
    "extra_operand|2|expected BLOB, got 2 operands|tpm signer-create a b"
    "unknown_option|2|unknown option --frob|tpm unseal --frob sealed32.blob out"
    "flag_with_value|2|--raw takes no value|tpm signer-public --raw=1 signer.blob"
    "option_without_value|2|--nonce needs a value HEX|tpm quote ak.blob q.bin --nonce"
    "missing_file|1|cannot read 'nonexistent': No such file or directory|tpm unseal nonexistent out"
    "directory_as_file|1|cannot read 'adir': Is a directory|tpm unseal adir out"
    "unwritable_output|1|cannot write 'adir/none/out'|tpm unseal sealed32.blob adir/none/out"
    "empty_blob|1|'empty.blob' is empty|tpm unseal empty.blob out"
    "truncated_blob|1|'truncated.blob' is not a key blob: too short|tpm unseal truncated.blob out"
    "garbage_blob|1|'garbage.blob' is not a key blob|tpm unseal garbage.blob out"
    "signer_blob_unsealed|1|'signer.blob' is a signer blob (an unrestricted signing key), which sign and signer-public take; unseal takes a sealed blob|tpm unseal signer.blob out"
    "truncated_signer_blob|1|'truncated.blob' is not a key blob: too short|tpm signer-public truncated.blob"
    "sealed_blob_signing|1|'sealed32.blob' is a sealed blob, which unseal takes; sign takes a signer blob|tpm sign sealed32.blob msg sig"
    "sealed_blob_quoting|1|'sealed32.blob' is a sealed blob, which unseal takes; quote takes an attestation-key blob|tpm quote sealed32.blob q.bin"
    "garbage_ak_blob|1|'garbage.blob' is not a key blob|tpm quote garbage.blob q.bin"
    "tampered_blob|1|tavek_tpm_unseal failed|tpm unseal tampered.blob out"
    "empty_secret|2|'empty.blob' is empty: there is no secret to seal|tpm seal empty.blob b.blob"
    "secret_just_too_long|2|'secret257' holds more than 256 bytes, the limit for a secret; many TPMs take at most 128|tpm seal secret257 b.blob"
    "secret_too_long|2|'secret258' holds more than 256 bytes, the limit for a secret; many TPMs take at most 128|tpm seal secret258 b.blob"
    "secret_over_tpm_limit|1|tavek_tpm_seal failed|tpm seal secret129 b.blob"
    "nonce_not_hex|2|--nonce: 'z' at position 1 is not a hex digit|tpm quote --nonce zz ak.blob q.bin"
    "nonce_odd_digits|2|--nonce: 3 hex digits, an odd number|tpm quote --nonce abc ak.blob q.bin"
    "verify_nonce_not_hex|2|--nonce: 'z' at position 1 is not a hex digit|tpm verify-quote --nonce zz --ak ak.pem quote.bin"
    "nonce_too_long|2|the nonce is 65 bytes, at most 64|tpm quote --nonce $(printf '%0130x' 1) ak.blob q.bin"
    "verify_quote_needs_nonce|2|--nonce HEX is required|tpm verify-quote --ak ak.pem quote.bin"
    "verify_quote_needs_ak|2|--ak PUBKEY is required|tpm verify-quote --nonce $nonce quote.bin"
    "verify_quote_needs_ak_before_files|2|--ak PUBKEY is required|tpm verify-quote --nonce $nonce --pcrs nopcrs nonexistent"
    "verify_quote_ak_or_any_key|2|--ak and --accept-any-key exclude each other|tpm verify-quote --nonce $nonce --ak ak.pem --accept-any-key quote.bin"
    "verify_quote_ak_not_a_key|1|not_a_key.pem is not a P-256 public key|tpm verify-quote --nonce $nonce --ak not_a_key.pem quote.bin"
    "verify_quote_nonce_too_long|2|the nonce is 65 bytes, at most 64|tpm verify-quote --nonce $(printf '%0130x' 1) --ak ak.pem quote.bin"
    "quote_is_garbage|1|not a quote result|tpm verify-quote --nonce $nonce --ak ak.pem garbage.blob"
    "quote_truncated|1|not a quote result|tpm verify-quote --nonce $nonce --ak ak.pem truncated_quote.bin"
    "quote_trailing_byte|1|1 bytes left over|tpm verify-quote --nonce $nonce --ak ak.pem trailing_quote.bin"
    "quote_signature_flipped|1|the signature does not verify under the trusted attestation key|tpm verify-quote --nonce $nonce --ak ak.pem flipped_quote.bin"
    "pcr_file_missing|1|cannot read 'nopcrs'|tpm verify-quote --nonce $nonce --ak ak.pem --pcrs nopcrs quote.bin"
    "pcr_file_garbage|1|msg: line 1: not a hex PCR value|tpm verify-quote --nonce $nonce --ak ak.pem --pcrs msg quote.bin"
    "verify_key_not_a_key|1|is not a P-256 public key|tpm verify not_a_key.pem msg sig.raw"
    "verify_truncated_signature|1|truncated.blob is a malformed signature: 10 bytes|tpm verify signer.pem msg truncated.blob"
    "verify_63_byte_signature|1|sig63 is a malformed signature: 63 bytes|tpm verify signer.pem msg sig63"
    "verify_65_byte_signature|1|sig65 is a malformed signature: 65 bytes|tpm verify signer.pem msg sig65"
    "ak_public_garbage|1|'garbage.blob' is not a key blob|tpm ak-public garbage.blob out"
    "ak_public_empty|1|'empty.blob' is empty|tpm ak-public empty.blob out"
    "ak_public_sealed_blob|1|'sealed32.blob' is a sealed blob, which unseal takes; ak-public takes an attestation-key blob|tpm ak-public sealed32.blob out"
    "ak_public_not_restricted|1|'ak_unrestricted.blob' is a signer blob (an unrestricted signing key)|tpm ak-public ak_unrestricted.blob out"
    "ak_public_not_fixed_tpm|1|ak_unfixed.blob is not an attestation key: the key is not fixedTPM|tpm ak-public ak_unfixed.blob out"
    "ak_public_signer_marked_restricted|1|tavek_tpm_signer_public failed|tpm ak-public signer_restricted.blob out"
    "ak_public_point_altered|1|tavek_tpm_signer_public failed|tpm ak-public ak_point_altered.blob out"
    "secret_from_dev_zero|2|'/dev/zero' holds more than 256 bytes, the limit for a secret|tpm seal /dev/zero b.blob"
    "blob_from_dev_zero|2|'/dev/zero' holds more than 2166 bytes, the limit for a key blob|tpm unseal /dev/zero out"
    "blob_over_limit|2|'blob2167' holds more than 2166 bytes, the limit for a key blob|tpm sign blob2167 msg sig"
    "ak_from_dev_zero|2|'/dev/zero' holds more than 4096 bytes, the limit for a public key|tpm verify-quote --nonce $nonce --ak /dev/zero quote.bin"
    "quote_from_dev_zero|2|'/dev/zero' holds more than 2450 bytes, the limit for a quote result|tpm verify-quote --nonce $nonce --ak ak.pem /dev/zero"
    "pcrs_from_dev_zero|2|'/dev/zero' holds more than 4096 bytes, the limit for a PCR file|tpm verify-quote --nonce $nonce --ak ak.pem --pcrs /dev/zero quote.bin"
    "verify_key_from_dev_zero|2|'/dev/zero' holds more than 4096 bytes, the limit for a public key|tpm verify /dev/zero msg sig.raw"
    "signature_over_limit|2|'sig73' holds more than 72 bytes, the limit for a signature|tpm verify signer.pem msg sig73"
    "signature_at_limit|1|sig72 is a malformed signature: 72 bytes|tpm verify signer.pem msg sig72"
    "plugin_not_a_library|1|cannot load plug-in|$tool --plugin msg probe"
    "plugin_missing|1|cannot load plug-in|$tool --plugin ./nonexistent.so probe"
    "plugin_wrong_version|1|has interface version 2, this host needs 3|$tool --plugin $fake_plugin probe"
    "plugin_option_after_command|1|has interface version 2|$tool probe --plugin=$fake_plugin"
  )
  if [ -n "$foreign" ]; then
    bad_inputs+=(
      "foreign_sealed_blob|1|tavek_tpm_unseal failed|tpm unseal $foreign/sealed.blob out"
      "foreign_signer_blob|1|tavek_tpm_signer_sign failed|tpm sign $foreign/signer.blob msg sig"
      "foreign_ak_blob|1|tavek_tpm_quote failed|tpm quote $foreign/ak.blob q.bin"
      "foreign_ak_blob_enrolled|1|tavek_tpm_signer_public failed|tpm ak-public $foreign/ak.blob out"
    )
  fi

  # No failed command may leave an output file behind.
  outputs=(out sig q.bin b.blob)
  for row in "${bad_inputs[@]}"; do
    IFS='|' read -r name want_rc want_text command <<<"$row"
    rm -f "${outputs[@]}"
    # shellcheck disable=SC2086 # the command is split into words on purpose
    run "$name" "$want_rc" "$want_text" $command
    for out in "${outputs[@]}"; do
      [ ! -e "$out" ] || fail_check "$name: the failed command left '$out' behind"
    done
  done
  run reason_in_failure 1 "ERROR tavek_tpm_plugin: tavek_tpm_unseal: " tpm unseal tampered.blob out
  run blob_at_limit 0 "unsealed 32 bytes" tpm unseal blob2166 out
  same blob_at_limit_secret secret32 out
}

case_endless_standard_input() {
  needs quote
  # Standard input is held to the same limits, and an endless one ends at once.
  for row in "seal - b.blob|the limit for a secret" "unseal - out|the limit for a key blob" \
    "verify-quote --nonce $nonce --ak - quote.bin|the limit for a public key"; do
    IFS='|' read -r command want <<<"$row"
    checks=$((checks + 1))
    # shellcheck disable=SC2086
    message=$(timeout 20 "$tool" --plugin "$plugin" $command 2>&1 </dev/zero)
    rc=$?
    [ "$rc" -eq 2 ] && [[ $message == *"standard input/output holds more than "*"$want"* ]] ||
      fail_check "$command from an endless standard input: exit $rc: $message"
  done
}

case_wrong_kind_refused_before_tpm() {
  needs sealed32 signer ak msg
  # A blob of the wrong kind is refused before the TPM is asked.
  for command in "unseal signer.blob out" "sign ak.blob msg sig" "quote signer.blob q.bin" "signer-public sealed32.blob"; do
    echo clear >"$TAVEK_SWTPM_CTL/log-tpmrm0"
    # shellcheck disable=SC2086
    run "wrong_kind_${command%% *}" 1 " takes " tpm $command
    checks=$((checks + 1))
    [ -z "$(cat "$TAVEK_SWTPM_CTL/log-tpmrm0")" ] || fail_check "$command: the TPM was asked about a blob of the wrong kind"
  done
}

# --- the table ------------------------------------------------------------------
# Every row: group, case. A group runs in one harness layout (see the top).
table=(
  "no-tpm no_tpm_probe_and_seal"
  "no-tpm no_tpm_selftest_says_why"
  "denied denied_hints"
  "owner-auth owner_password_hint"
  "lockout lockout_hints_and_reset"
  "no-ek-cert ek_cert_not_provisioned"
  "ek-padded ek_cert_padding_dropped"
  "help help_every_command"
  "help fatal_plugin_last_words"
  "help not_dumpable_from_start"
  "help twin_hint_only_for_silent"
  "help tss2_log_warnings"
  "help signal_during_call"
  "main.basics probe_and_help"
  "main.basics seal_unseal_sizes"
  "main.basics sign_and_verify"
  "main.basics ek_cert_as_stored"
  "main.basics build_tree_and_version"
  "main.basics unsealed_secret_modes"
  "main.basics selftest_passes"
  "main.attestation quote_and_verify"
  "main.attestation forged_quotes"
  "main.attestation ak_public_tpm_copy_differs"
  "main.attestation quote_nonces"
  "main.diagnosis plugin_reason_and_hint"
  "main.diagnosis failure_mode_and_self_test"
  "main.diagnosis silent_plugin_names_twin"
  "main.diagnosis tss2_log_lines"
  "main.tools blob_export_to_tpm2_tools"
  "main.tools blob_import_from_tpm2_create"
  "main.tools import_keeps_the_promise"
  "main.tools blob_export_pair_whole"
  "main.outputs output_targets"
  "main.outputs unwritable_directory_as_user"
  "main.outputs blob_planted_before_rename"
  "main.outputs output_edges"
  "interrupted interrupted_outputs"
  "main.bad_input bad_input_table"
  "main.bad_input endless_standard_input"
  "main.bad_input wrong_kind_refused_before_tpm"
)

# run_case NAME: the case in a fresh directory and subshell; its counts come
# back through a file.
failed_cases=()
ran=0
run_case() {
  local name=$1 case_checks case_failures
  mkdir "$work/case.$name"
  (
    cd "$work/case.$name" || exit 2
    checks=0 failures=0
    "case_$name"
    echo "$checks $failures" >"$work/.counts"
  )
  read -r case_checks case_failures <"$work/.counts" 2>/dev/null || case_checks=0 case_failures=1
  rm -f "$work/.counts"
  checks=$((checks + case_checks)) failures=$((failures + case_failures)) ran=$((ran + 1))
  if [ "$case_failures" -eq 0 ]; then
    echo "ok   $name ($case_checks checks)"
  else
    echo "FAIL $name ($case_failures of $case_checks checks failed)"
    failed_cases+=("$name")
  fi
}

if [ "$group" = make-foreign ]; then
  mkdir -p "$foreign"
  head -c 16 /dev/urandom >secret
  tpm seal --force secret "$foreign/sealed.blob" >/dev/null &&
    tpm signer-create --force "$foreign/signer.blob" >/dev/null &&
    tpm ak-create --force "$foreign/ak.blob" >/dev/null
  exit $?
fi

for row in "${table[@]}"; do
  read -r row_group name <<<"$row"
  [ "$row_group" = "$group" ] || { [ "$group" = main ] && [[ $row_group == main.* ]]; } || continue
  if [ "${#only_cases[@]}" -gt 0 ] && [[ " ${only_cases[*]} " != *" $name "* ]]; then
    continue
  fi
  run_case "$name"
done
if [ "$ran" -eq 0 ]; then
  echo "no case in group '$group'${only_cases[*]:+ named ${only_cases[*]}}" >&2
  exit 2
fi
echo "$ran cases, $checks checks, $failures failed${failed_cases[*]:+; failed cases: ${failed_cases[*]}}"
[ "$failures" -eq 0 ]
