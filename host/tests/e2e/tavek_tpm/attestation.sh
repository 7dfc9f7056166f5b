# shellcheck shell=bash
# SPDX-License-Identifier: Apache-2.0
# The cases of the group "main.attestation": quotes, their checks and forgeries.
# Sourced by ../tavek_tpm_e2e.sh after helpers.sh, whose names these use.
# shellcheck disable=SC2154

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
