// SPDX-License-Identifier: Apache-2.0
#include "blob_parts.hpp"

#include <tss2/tss2_mu.h>

#include <algorithm>

#include "ak_blob.hpp"
#include "backend/object_blob.hpp"

namespace tavek::host {
namespace {

// Nothing when an object of kind `kind` could serve the commands that take
// it; otherwise why it would still fail every one of them. The plug-in authorizes with the empty
// authorization value and an HMAC session, never a policy session, and
// signs and quotes with ECDSA over SHA-256.
std::expected<void, std::string> usable(const TPMT_PUBLIC& area, BlobKind kind) {
    if ((area.objectAttributes & TPMA_OBJECT_USERWITHAUTH) == 0) {
        return std::unexpected(std::string(
            "the object lacks userWithAuth, so only a policy session may use it, and tavek-tpm starts none"));
    }
    // The parameters are a union, and a sealed object has no ECC member to read, so the kind must
    // be settled before the scheme is looked at.
    if (kind != BlobKind::Sealed) {
        const TPMT_ECC_SCHEME& scheme = area.parameters.eccDetail.scheme;
        const bool ecdsa_sha256 = scheme.scheme == TPM2_ALG_ECDSA && scheme.details.ecdsa.hashAlg == TPM2_ALG_SHA256;
        if (scheme.scheme != TPM2_ALG_NULL && !ecdsa_sha256) {
            return std::unexpected(
                "the key's scheme is not ECDSA with SHA-256 (nor left open), the one tavek-tpm signs with");
        }
        // A scheme left open (TPM2_ALG_NULL) passes the test above for both kinds of key. This one
        // then stops the attestation key, while a signer key goes through.
        if (kind == BlobKind::AttestationKey && !ecdsa_sha256) {
            return std::unexpected(
                "an attestation key must name its scheme, ECDSA with SHA-256 (-G ecc256:ecdsa-sha256)");
        }
    }
    return {};
}

}  // namespace

// Takes the blob's two fields, puts them into TPM2B structures and marshals each, so that both
// parts come out with the 2-byte size in front that tpm2_load expects.
std::expected<BlobParts, std::string> split_blob(std::span<const std::uint8_t> blob) {
    const auto area = blob_public_area(blob);
    if (!area) {
        return std::unexpected(area.error());
    }
    // Read above: the fields are there.
    const std::span<const std::uint8_t> private_bytes = object_blob_fields(blob)->private_part;
    const std::size_t private_size = private_bytes.size();
    // Must come before the copy: the buffer in TPM2B_PRIVATE is fixed, and the size is narrowed to
    // 16 bits.
    if (private_size > max_private_size) {
        return std::unexpected("its private part is " + std::to_string(private_size) + " bytes, more than " +
                               std::to_string(max_private_size));
    }
    TPM2B_PRIVATE private_part{};
    private_part.size = static_cast<UINT16>(private_size);
    std::copy_n(private_bytes.begin(), private_size, private_part.buffer);
    TPM2B_PUBLIC public_part{};
    public_part.publicArea = *area;

    BlobParts parts;
    // The structures' sizes in memory serve as upper bounds for the marshalled forms, and both
    // vectors are cut to the real length afterwards. A private part of 126 bytes ends at offset
    // 128 with its size field.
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

// Checks both files, then the object they describe, and only then encodes the blob. Errors about
// one file begin with PUB or PRIV, because blob_import replaces that first word with the file's
// path; keep the prefix when adding a message.
std::expected<JoinedBlob, std::string> join_blob(std::span<const std::uint8_t> public_part,
                                                 std::span<const std::uint8_t> private_part) {
    TPM2B_PUBLIC pub{};
    std::size_t offset = 0;
    if (Tss2_MU_TPM2B_PUBLIC_Unmarshal(public_part.data(), public_part.size(), &offset, &pub) != TSS2_RC_SUCCESS) {
        return std::unexpected(std::string("PUB is not a TPM2B_PUBLIC (tpm2_create -u)"));
    }
    // The offset is where unmarshalling stopped, so a 100-byte file whose structure ends at 90 is
    // refused with 10 bytes left over.
    if (offset != public_part.size()) {
        return std::unexpected("PUB holds " + std::to_string(public_part.size() - offset) +
                               " bytes after its TPM2B_PUBLIC");
    }
    TPM2B_PRIVATE priv{};
    // Unmarshalling starts at the offset it is given, so the end of PUB must not carry over into
    // PRIV.
    offset = 0;
    if (Tss2_MU_TPM2B_PRIVATE_Unmarshal(private_part.data(), private_part.size(), &offset, &priv) != TSS2_RC_SUCCESS) {
        return std::unexpected(std::string("PRIV is not a TPM2B_PRIVATE (tpm2_create -r)"));
    }
    if (offset != private_part.size()) {
        return std::unexpected("PRIV holds " + std::to_string(private_part.size() - offset) +
                               " bytes after its TPM2B_PRIVATE");
    }
    // A private part of zero bytes unmarshals without error, so it has to be refused here, along
    // with one too large for a blob.
    if (priv.size == 0 || priv.size > max_private_size) {
        return std::unexpected("PRIV's private part is " + std::to_string(priv.size) + " bytes, not 1 to " +
                               std::to_string(max_private_size));
    }
    const auto kind = blob_kind(pub.publicArea);
    if (!kind) {
        return std::unexpected("PUB: " + kind.error());
    }
    // The kind has to be known first, since it decides which parts of the public area usable() may
    // read.
    if (const auto fit = usable(pub.publicArea, *kind); !fit) {
        return std::unexpected("PUB: " + fit.error());
    }

    const auto area = marshal_public_area(pub.publicArea);
    if (!area) {
        return std::unexpected(std::string("PUB's public area does not marshal"));
    }
    // The private bytes go in without the size that preceded them in PRIV, and the public area is
    // marshalled again from the parsed structure instead of being copied from PUB.
    const auto blob = encode_object_blob({priv.buffer, priv.size}, area->bytes());
    if (!blob) {
        return std::unexpected(blob.error());
    }
    return JoinedBlob{{blob->bytes().begin(), blob->bytes().end()}, *kind};
}

}  // namespace tavek::host
