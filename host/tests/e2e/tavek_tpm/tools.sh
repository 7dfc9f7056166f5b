# shellcheck shell=bash
# SPDX-License-Identifier: Apache-2.0
# The cases of the group "main.tools": blobs to and from tpm2-tools.
# Sourced by ../tavek_tpm_e2e.sh after helpers.sh, whose names these use.
# shellcheck disable=SC2154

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
