# shellcheck shell=bash
# SPDX-License-Identifier: Apache-2.0
# What the cases of tavek_tpm_e2e.sh share: the harness's controls, the
# checks every case makes and the inputs it starts from. Sourced by the
# runner, after it has read its arguments and made its directory.
# shellcheck disable=SC2154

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
# shellcheck disable=SC2034 # used by the cases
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
  # shellcheck disable=SC2034 # used by the cases
  user_tool=$dir/$(basename "$tool") user_plugin=$dir/$(basename "$plugin")
}
