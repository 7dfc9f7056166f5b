# shellcheck shell=bash
# SPDX-License-Identifier: Apache-2.0
# The cases of the group "main.bad_input": inputs refused, before the TPM is asked.
# Sourced by ../tavek_tpm_e2e.sh after helpers.sh, whose names these use.
# shellcheck disable=SC2154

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
