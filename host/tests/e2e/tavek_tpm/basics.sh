# shellcheck shell=bash
# SPDX-License-Identifier: Apache-2.0
# The cases of the group "main.basics": each command's main path on a working TPM.
# Sourced by ../tavek_tpm_e2e.sh after helpers.sh, whose names these use.
# shellcheck disable=SC2154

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
