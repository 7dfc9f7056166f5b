# shellcheck shell=bash
# SPDX-License-Identifier: Apache-2.0
# The cases of the groups of a TPM in a given state: no-tpm, denied, owner-auth,
# lockout, no-ek-cert and ek-padded (one harness layout each).
# Sourced by ../tavek_tpm_e2e.sh after helpers.sh, whose names these use.
# shellcheck disable=SC2154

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
