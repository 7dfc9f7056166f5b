// SPDX-License-Identifier: Apache-2.0
#include <cstdio>

#include "commands.hpp"
#include "failure.hpp"
#include "formats/blob_kind.hpp"
#include "formats/ec_keys.hpp"
#include "outputs/files.hpp"

namespace tavek::host {
namespace {

// Shared by the commands that pass an existing blob to the plug-in. signer_create has no input
// blob and gives its own cause.
constexpr const char* blob_causes = "a truncated or foreign blob, one made on another TPM, or a TPM failure";

int signer_create(Invocation& call) {
    // The output is prepared before the TPM is asked for a key, so a path the constructor rejects
    // does not cost a key creation.
    PendingOutput out(call.operand(0), Output::key_blob, call.flag("--force"));
    const auto blob = call.plugin().signer_create();
    if (!blob) {
        plugin_call_failed("tavek_tpm_signer_create", "the TPM could not create the key");
    }
    out.commit(*blob);
    if (!is_stdout(call.operand(0))) {
        std::printf("signer key created: %s\n", call.operand(0).c_str());
    }
    return exit_ok;
}

// Writes the public key either as the point the plug-in returned or as PEM. The PEM form needs an
// OpenSSL key object, so the point has to be accepted by key_from_point first.
int signer_public(Invocation& call) {
    // A missing OUT becomes '-', so from here on out.path() is the name to use: operand 1 may not
    // exist, which is why the status line below does not ask for it.
    PendingOutput out(call.operand_if(1).value_or("-"), Output::public_data);
    // Attestation key blobs are accepted too, since reading a public key makes no signature. sign
    // lists only the signer kind.
    const auto blob = read_blob(call.operand(0), "signer-public", {BlobKind::Signer, BlobKind::AttestationKey});
    const auto point = call.plugin().signer_public(blob);
    if (!point) {
        plugin_call_failed("tavek_tpm_signer_public", blob_causes);
    }
    const bool raw = call.flag("--raw");
    if (raw) {
        out.commit(*point);
    } else {
        const PkeyPtr key = key_from_point(*point);
        if (!key) {
            exit_with_failure("the plug-in returned a point that is not on P-256");
        }
        out.commit(public_key_pem(key.get()));
    }
    if (!is_stdout(out.path())) {
        std::printf("public key written: %s (%s)\n", out.path().c_str(), raw ? "65-byte point" : "PEM");
    }
    return exit_ok;
}

int sign(Invocation& call) {
    PendingOutput out(call.operand(2), Output::public_data);
    const auto blob = read_blob(call.operand(0), "sign", {BlobKind::Signer});
    const auto message = read_message(call.operand(1));
    const auto signature = call.plugin().signer_sign(blob, message);
    if (!signature) {
        plugin_call_failed("tavek_tpm_signer_sign", blob_causes);
    }
    // Checked before either output form is written. Both rely on the fixed layout of 32 bytes r
    // followed by 32 bytes s, and the DER conversion has to split the value at that point.
    if (signature->size() != raw_signature_size) {
        exit_with_failure("the plug-in returned a signature that is not 64 bytes");
    }
    const bool der = call.flag("--der");
    out.commit(der ? raw_signature_to_der(*signature) : *signature);
    // With SIG as '-', standard output carries the signature alone.
    if (!is_stdout(call.operand(2))) {
        std::printf("signed %zu bytes: %s (%s)\n", message.size(), call.operand(2).c_str(),
                    der ? "DER" : "64 bytes r||s");
    }
    return exit_ok;
}

// Works from three files and never touches the plug-in. Each way to fail has its own message: an
// unusable key, a malformed signature, and a well-formed signature that does not match.
int verify(Invocation& call) {
    // Accepts PEM, DER or a bare point, so both output forms of signer-public can be used here as
    // they are.
    const PkeyPtr key = key_from_file_bytes(read_file(call.operand(0), public_key_input));
    if (!key) {
        exit_with_failure("" + call.operand(0) + " is not a P-256 public key (PEM, DER or a 65-byte point)");
    }
    const auto message = read_message(call.operand(1));
    const auto signature = read_file(call.operand(2), signature_input);
    // Separates "not a signature" from "a wrong signature". A file of 63 bytes that is not DER
    // either stops here with its size in the message, before any verification.
    if (!well_formed_signature(signature)) {
        exit_with_failure("" + call.operand(2) + " is a malformed signature: " + std::to_string(signature.size()) +
                          " bytes, neither 64 bytes r || s nor a DER ECDSA signature");
    }
    // Gets the signature in whichever form the file had, raw or DER, so the output of sign fits
    // with and without --der.
    if (!verify_signature(key.get(), message, signature)) {
        exit_with_failure("the signature does not verify");
    }
    std::printf("signature OK\n");
    return exit_ok;
}

}  // namespace

std::vector<Command> signing_commands() {
    return {
        {"signer-create",
         "BLOB",
         1,
         1,
         "Create an ECDSA P-256 signing key; write its signer blob.",
         "The blob works only on this TPM, and whoever holds it can sign with the key\n"
         "there: keep it like a private key. It is created with mode 0600; an existing\n"
         "BLOB is kept unless --force is given.",
         {{"--force", "", "replace an existing BLOB"}},
         signer_create},
        {"signer-public",
         "BLOB [OUT]",
         1,
         2,
         "Write the public key of a signer blob to OUT.",
         "The key is written as a PEM SubjectPublicKeyInfo, or with --raw as the 65-byte\n"
         "SEC1 point 04 || X || Y. Without OUT, or with '-', to standard output.",
         {{"--raw", "", "write the 65-byte point instead of PEM"}},
         signer_public},
        {"sign",
         "BLOB MSG SIG",
         3,
         3,
         "Sign SHA-256(MSG) with a signer key; write the signature.",
         "The signature is 64 bytes r || s, or with --der a DER ECDSA-Sig-Value as\n"
         "'openssl dgst -sha256 -verify' reads it. MSG may be '-' for standard input.",
         {{"--der", "", "write a DER signature instead of r || s"}},
         sign},
        {"verify",
         "PUBKEY MSG SIG",
         3,
         3,
         "Check an ECDSA P-256 signature over SHA-256(MSG).",
         "Checks with OpenSSL. PUBKEY is PEM or DER SubjectPublicKeyInfo or a 65-byte\n"
         "point; SIG is 64 bytes r || s or DER. Needs no TPM. Exits 0 if the signature\n"
         "verifies, 1 if not or if SIG is not a signature at all.",
         {},
         verify,
         false},
    };
}

}  // namespace tavek::host
