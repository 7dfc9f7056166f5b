// SPDX-License-Identifier: Apache-2.0
// The attestation key's commands: ak-create, ak-public (enrollment) and
// quote. The list of attestation commands ends with verify-quote and
// ek-cert, from files of their own.
#include <openssl/rand.h>

#include <cstdio>

#include "commands.hpp"
#include "commands_attestation.hpp"
#include "failure.hpp"
#include "formats/ak_blob.hpp"
#include "formats/blob_kind.hpp"
#include "formats/ec_keys.hpp"
#include "formats/hex.hpp"
#include "formats/nonce.hpp"
#include "outputs/files.hpp"

namespace tavek::host {
namespace {

int ak_create(Invocation& call) {
    PendingOutput out(call.operand(0), Output::key_blob, call.flag("--force"));
    const auto blob = call.plugin().ak_create();
    if (!blob) {
        plugin_call_failed("tavek_tpm_ak_create", "the TPM could not create the key");
    }
    out.commit(*blob);
    if (!is_stdout(call.operand(0))) {
        std::printf("attestation key created: %s\n", call.operand(0).c_str());
    }
    return exit_ok;
}

// Enrollment: the blob must describe an attestation key, and the TPM must
// load it and hold the very point the blob claims, so the PEM written is a
// key this TPM holds and can use only for its own quotes.
int ak_public(Invocation& call) {
    const std::string& blob_path = call.operand(0);
    PendingOutput out(call.operand(1), Output::public_data);
    const auto blob = read_blob(blob_path, "ak-public", {BlobKind::AttestationKey});
    const auto area = blob_public_area(blob);
    if (!area) {
        exit_with_failure(blob_path + " is not a key blob: " + area.error());
    }
    const auto point = attestation_key_point(*area);
    if (!point) {
        exit_with_failure(blob_path + " is not an attestation key: " + point.error());
    }
    const auto tpm_point = call.plugin().signer_public(blob);
    if (!tpm_point) {
        plugin_call_failed("tavek_tpm_signer_public",
                           "a truncated or foreign blob, one made on another TPM, or a TPM failure");
    }
    if (*tpm_point != *point) {
        exit_with_failure("the TPM holds another public key than the one " + blob_path + " states");
    }
    const PkeyPtr key = key_from_point(*point);
    if (!key) {
        exit_with_failure("the key in " + blob_path + " is not a point on P-256");
    }
    out.commit(public_key_pem(key.get()));
    if (!is_stdout(call.operand(1))) {
        std::printf("attestation key enrolled: %s\n", call.operand(1).c_str());
        std::printf("checked: restricted, sign-only, fixedTPM, fixedParent, sensitiveDataOrigin\n");
        std::printf("checked: this TPM loads the blob and holds the same point\n");
    }
    return exit_ok;
}

int quote(Invocation& call) {
    std::vector<std::uint8_t> nonce;
    if (const auto given = call.option("--nonce")) {
        nonce = parse_nonce(*given);
    } else {
        nonce.resize(default_nonce_size);
        if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
            exit_with_failure("no random nonce available");
        }
    }
    // Only an attestation key: a signer key would sign a quote as readily,
    // and anything it signs could then pose as one.
    PendingOutput out(call.operand(1), Output::public_data);
    const auto blob = read_blob(call.operand(0), "quote", {BlobKind::AttestationKey});
    const auto result = call.plugin().quote(blob, nonce);
    if (!result) {
        plugin_call_failed("tavek_tpm_quote", "a truncated or foreign blob, one made on another TPM, or a TPM failure");
    }
    out.commit(*result);
    // The nonce goes to standard output even when the quote does not: a
    // verifier needs it.
    std::FILE* info = is_stdout(call.operand(1)) ? stderr : stdout;
    std::fprintf(info, "nonce: %s\n", to_hex(nonce).c_str());
    if (nonce.empty()) {
        std::fprintf(info, "%s\n", empty_nonce_warning);
    }
    return exit_ok;
}

}  // namespace

std::vector<Command> attestation_commands() {
    return {
        {"ak-create",
         "AKBLOB",
         1,
         1,
         "Create a restricted P-256 attestation key; write its AK blob.",
         "The blob works only on this TPM, and whoever holds it can quote with the key\n"
         "there: keep it like a private key. It is created with mode 0600; an existing\n"
         "AKBLOB is kept unless --force is given. Enroll the key with\n"
         "'tavek-tpm ak-public' before a verifier relies on its quotes.",
         {{"--force", "", "replace an existing AKBLOB"}},
         ak_create},
        {"ak-public",
         "AKBLOB OUT",
         2,
         2,
         "Enroll an attestation key: check it, write its public key.",
         "Refuses a key that is not restricted, sign-only, fixedTPM, fixedParent and\n"
         "sensitiveDataOrigin (a signer blob, for instance), then has the TPM load the\n"
         "blob and checks that the TPM holds the same point as the blob. Writes the key\n"
         "as PEM to OUT ('-' is standard output): the key a verifier gives to\n"
         "'tavek-tpm verify-quote --ak'.",
         {},
         ak_public},
        {"quote",
         "AKBLOB QUOTE",
         2,
         2,
         "Quote PCRs 0-7 (SHA-256 bank) with an attestation key.",
         "Writes the quote result to QUOTE. Without --nonce a random 32-byte nonce is\n"
         "used. The nonce is printed as 'nonce: HEX' for the verifier.",
         {{"--nonce", "HEX", "the nonce, 0 to 64 bytes in hex"}},
         quote},
        verify_quote_command(),
        ek_cert_command(),
    };
}

}  // namespace tavek::host
