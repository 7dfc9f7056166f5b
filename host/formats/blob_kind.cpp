// SPDX-License-Identifier: Apache-2.0
#include "blob_kind.hpp"

#include <algorithm>

#include "ak_blob.hpp"
#include "failure.hpp"
#include "outputs/files.hpp"

namespace tavek::host {
namespace {

// The commands that take each kind, for the refusal.
std::string takers(BlobKind kind) {
    // Each phrase brings its own verb, singular or plural, because blob_refusal puts it straight
    // after "which ".
    switch (kind) {
        case BlobKind::Sealed: return "unseal takes";
        case BlobKind::Signer: return "sign and signer-public take";
        case BlobKind::AttestationKey: return "quote, ak-public and signer-public take";
    }
    return "";
}

}  // namespace

// The text has to read well both after "is" and after "takes", since blob_refusal uses it for the
// kind found and for the kinds wanted.
std::string kind_name(BlobKind kind) {
    switch (kind) {
        case BlobKind::Sealed: return "a sealed blob";
        case BlobKind::Signer: return "a signer blob (an unrestricted signing key)";
        case BlobKind::AttestationKey: return "an attestation-key blob";
    }
    return "";
}

std::expected<BlobKind, std::string> blob_kind(const TPMT_PUBLIC& area) {
    const bool sign = (area.objectAttributes & TPMA_OBJECT_SIGN_ENCRYPT) != 0;
    const bool decrypt = (area.objectAttributes & TPMA_OBJECT_DECRYPT) != 0;
    const bool restricted = (area.objectAttributes & TPMA_OBJECT_RESTRICTED) != 0;
    // Both bits must be clear, so a keyed-hash object that signs, such as an HMAC key, falls
    // through to the error.
    if (area.type == TPM2_ALG_KEYEDHASH && !sign && !decrypt) {
        return BlobKind::Sealed;
    }
    if (area.type == TPM2_ALG_ECC && area.parameters.eccDetail.curveID == TPM2_ECC_NIST_P256 && sign && !decrypt) {
        // Only the restricted bit separates the two. fixedTPM, fixedParent and sensitiveDataOrigin
        // are not looked at here, so a blob classed as AttestationKey can still be turned down by
        // attestation_key_point.
        return restricted ? BlobKind::AttestationKey : BlobKind::Signer;
    }
    return std::unexpected(
        std::string("its key is of no kind tavek-tpm makes (neither a sealed object nor a "
                    "sign-only P-256 key)"));
}

// Judges bytes already in memory; `path` serves only the messages. The checks run from general to
// specific, each using the result of the one before: not empty, a readable public area, a known
// kind, an accepted kind.
std::expected<void, std::string> blob_refusal(const std::string& path, std::span<const std::uint8_t> blob,
                                              const std::string& command, std::initializer_list<BlobKind> accepted) {
    const std::string shown = "'" + path + "'";
    // blob_public_area rejects empty input too, but its reason would read "is not a key blob:
    // empty"; this gives the plainer message.
    if (blob.empty()) {
        return std::unexpected(shown + " is empty");
    }
    const auto area = blob_public_area(blob);
    if (!area) {
        return std::unexpected(shown + " is not a key blob: " + area.error());
    }
    const auto kind = blob_kind(*area);
    if (!kind) {
        return std::unexpected(shown + " is not a key blob of tavek-tpm: " + kind.error());
    }
    if (std::find(accepted.begin(), accepted.end(), *kind) != accepted.end()) {
        return {};
    }
    std::string wanted;
    for (const BlobKind want : accepted) {
        // Joins the accepted kinds with " or " between them: Signer and AttestationKey give "a
        // signer blob (an unrestricted signing key) or an attestation-key blob".
        wanted += (wanted.empty() ? "" : " or ") + kind_name(want);
    }
    // A sealed blob given to a command "quote" that accepts only AttestationKey reads: "'x' is a
    // sealed blob, which unseal takes; quote takes an attestation-key blob".
    return std::unexpected(shown + " is " + kind_name(*kind) + ", which " + takers(*kind) + "; " + command + " takes " +
                           wanted);
}

std::vector<std::uint8_t> read_blob(const std::string& path, const std::string& command,
                                    std::initializer_list<BlobKind> accepted) {
    auto blob = read_file(path, blob_input);
    // `refused` holds a value when the blob is accepted and an error when it is not, hence the
    // negation. exit_with_failure throws, so the return below is reached only with an accepted
    // blob.
    if (const auto refused = blob_refusal(path, blob, command, accepted); !refused) {
        exit_with_failure(refused.error());
    }
    return blob;
}

}  // namespace tavek::host
