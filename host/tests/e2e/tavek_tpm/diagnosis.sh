# shellcheck shell=bash
# SPDX-License-Identifier: Apache-2.0
# The cases of the group "main.diagnosis": what a failure says and hints.
# Sourced by ../tavek_tpm_e2e.sh after helpers.sh, whose names these use.
# shellcheck disable=SC2154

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
  # XORed, never set: a byte that already held the new value (1 blob in 256)
  # would leave the blob as it was.
  local byte
  byte=$(od -An -tu1 -j 20 -N1 sealed32.blob | tr -d ' ')
  # shellcheck disable=SC2059
  printf "\\$(printf '%03o' $((byte ^ 0x5a)))" | dd of=tampered.blob bs=1 seek=20 conv=notrunc 2>/dev/null
  cmp -s sealed32.blob tampered.blob && fail_check "silent_plugin_names_twin: the blob was not altered"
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
