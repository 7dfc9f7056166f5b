// SPDX-License-Identifier: Apache-2.0
#include "blob_parts.hpp"

#include <tss2/tss2_mu.h>

#include <algorithm>

#include "ak_blob.hpp"

namespace tavek::host {
namespace {

constexpr std::size_t length_prefix_size = 4;

// Why an object of kind `kind` would still fail every command that takes
// it, or "" when it would not. The plug-in authorizes with the empty
// authorization value and an HMAC session, never a policy session, and
// signs and quotes with ECDSA over SHA-256.
std::string unusable(const TPMT_PUBLIC& area, BlobKind kind) {
    if ((area.objectAttributes & TPMA_OBJECT_USERWITHAUTH) == 0) {
        return "the object lacks userWithAuth, so only a policy session may use it, and tavek-tpm starts none";
    }
    if (kind != BlobKind::sealed) {
        const TPMT_ECC_SCHEME& scheme = area.parameters.eccDetail.scheme;
        const bool ecdsa_sha256 = scheme.scheme == TPM2_ALG_ECDSA && scheme.details.ecdsa.hashAlg == TPM2_ALG_SHA256;
        if (scheme.scheme != TPM2_ALG_NULL && !ecdsa_sha256) {
            return "the key's scheme is not ECDSA with SHA-256 (nor left open), the one tavek-tpm signs with";
        }
        if (kind == BlobKind::attestation_key && !ecdsa_sha256) {
            return "an attestation key must name its scheme, ECDSA with SHA-256 (-G ecc256:ecdsa-sha256)";
        }
    }
    return "";
}

}  // namespace

std::expected<BlobParts, std::string> split_blob(std::span<const std::uint8_t> blob) {
    const auto area = blob_public_area(blob);
    if (!area) {
        return std::unexpected(area.error());
    }
    const std::size_t private_size = static_cast<std::size_t>(blob[0]) | static_cast<std::size_t>(blob[1]) << 8 |
                                     static_cast<std::size_t>(blob[2]) << 16 | static_cast<std::size_t>(blob[3]) << 24;
    if (private_size > max_private_size) {
        return std::unexpected("its private part is " + std::to_string(private_size) + " bytes, more than " +
                               std::to_string(max_private_size));
    }
    TPM2B_PRIVATE private_part{};
    private_part.size = static_cast<UINT16>(private_size);
    std::copy_n(blob.begin() + length_prefix_size, private_size, private_part.buffer);
    TPM2B_PUBLIC public_part{};
    public_part.publicArea = *area;

    BlobParts parts;
    parts.private_part.resize(sizeof(TPM2B_PRIVATE));
    parts.public_part.resize(sizeof(TPM2B_PUBLIC));
    std::size_t private_end = 0;
    std::size_t public_end = 0;
    if (Tss2_MU_TPM2B_PRIVATE_Marshal(&private_part, parts.private_part.data(), parts.private_part.size(),
                                      &private_end) != TSS2_RC_SUCCESS ||
        Tss2_MU_TPM2B_PUBLIC_Marshal(&public_part, parts.public_part.data(), parts.public_part.size(), &public_end) !=
            TSS2_RC_SUCCESS) {
        return std::unexpected(std::string("its parts do not marshal"));
    }
    parts.private_part.resize(private_end);
    parts.public_part.resize(public_end);
    return parts;
}

std::expected<JoinedBlob, std::string> join_blob(std::span<const std::uint8_t> public_part,
                                                 std::span<const std::uint8_t> private_part) {
    TPM2B_PUBLIC pub{};
    std::size_t offset = 0;
    if (Tss2_MU_TPM2B_PUBLIC_Unmarshal(public_part.data(), public_part.size(), &offset, &pub) != TSS2_RC_SUCCESS) {
        return std::unexpected(std::string("PUB is not a TPM2B_PUBLIC (tpm2_create -u)"));
    }
    if (offset != public_part.size()) {
        return std::unexpected("PUB holds " + std::to_string(public_part.size() - offset) +
                               " bytes after its TPM2B_PUBLIC");
    }
    TPM2B_PRIVATE priv{};
    offset = 0;
    if (Tss2_MU_TPM2B_PRIVATE_Unmarshal(private_part.data(), private_part.size(), &offset, &priv) != TSS2_RC_SUCCESS) {
        return std::unexpected(std::string("PRIV is not a TPM2B_PRIVATE (tpm2_create -r)"));
    }
    if (offset != private_part.size()) {
        return std::unexpected("PRIV holds " + std::to_string(private_part.size() - offset) +
                               " bytes after its TPM2B_PRIVATE");
    }
    if (priv.size == 0 || priv.size > max_private_size) {
        return std::unexpected("PRIV's private part is " + std::to_string(priv.size) + " bytes, not 1 to " +
                               std::to_string(max_private_size));
    }
    const auto kind = blob_kind(pub.publicArea);
    if (!kind) {
        return std::unexpected("PUB: " + kind.error());
    }
    if (const std::string why = unusable(pub.publicArea, *kind); !why.empty()) {
        return std::unexpected("PUB: " + why);
    }

    JoinedBlob joined{{}, *kind};
    std::vector<std::uint8_t>& blob = joined.blob;
    for (int shift = 0; shift < 32; shift += 8) {
        blob.push_back(static_cast<std::uint8_t>(priv.size >> shift));
    }
    blob.insert(blob.end(), priv.buffer, priv.buffer + priv.size);
    std::vector<std::uint8_t> area(sizeof(TPMT_PUBLIC));
    std::size_t area_end = 0;
    if (Tss2_MU_TPMT_PUBLIC_Marshal(&pub.publicArea, area.data(), area.size(), &area_end) != TSS2_RC_SUCCESS) {
        return std::unexpected(std::string("PUB's public area does not marshal"));
    }
    blob.insert(blob.end(), area.begin(), area.begin() + static_cast<long>(area_end));
    return joined;
}

}  // namespace tavek::host
