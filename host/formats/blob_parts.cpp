// SPDX-License-Identifier: Apache-2.0
#include "blob_parts.hpp"

#include <tss2/tss2_mu.h>

#include <algorithm>
#include <cstdio>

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
    if (kind != BlobKind::Sealed) {
        const TPMT_ECC_SCHEME& scheme = area.parameters.eccDetail.scheme;
        const bool ecdsa_sha256 = scheme.scheme == TPM2_ALG_ECDSA && scheme.details.ecdsa.hashAlg == TPM2_ALG_SHA256;
        if (scheme.scheme != TPM2_ALG_NULL && !ecdsa_sha256) {
            return std::unexpected(
                "the key's scheme is not ECDSA with SHA-256 (nor left open), the one tavek-tpm signs with");
        }
        if (kind == BlobKind::AttestationKey && !ecdsa_sha256) {
            return std::unexpected(
                "an attestation key must name its scheme, ECDSA with SHA-256 (-G ecc256:ecdsa-sha256)");
        }
    }
    return {};
}

// The size of a digest of `alg`, or 0 for what is no hash algorithm a TPM
// names objects with.
std::size_t digest_size(TPMI_ALG_HASH alg) {
    switch (alg) {
        case TPM2_ALG_SHA1: return 20;
        case TPM2_ALG_SHA256:
        case TPM2_ALG_SM3_256:
        case TPM2_ALG_SHA3_256: return 32;
        case TPM2_ALG_SHA384:
        case TPM2_ALG_SHA3_384: return 48;
        case TPM2_ALG_SHA512:
        case TPM2_ALG_SHA3_512: return 64;
        default: return 0;
    }
}

std::string hex_of(std::uint32_t value, int digits) {
    char text[12];
    std::snprintf(text, sizeof text, "0x%0*x", digits, value);
    return text;
}

// Nothing when the TPM could load the public area as far as it can be told
// without the TPM; otherwise what TPM2_Load would refuse.
std::expected<void, std::string> well_formed(const TPMT_PUBLIC& area) {
    constexpr TPMA_OBJECT reserved = TPMA_OBJECT_RESERVED1_MASK | TPMA_OBJECT_RESERVED2_MASK |
                                     TPMA_OBJECT_RESERVED3_MASK | TPMA_OBJECT_RESERVED4_MASK |
                                     TPMA_OBJECT_RESERVED5_MASK;
    if ((area.objectAttributes & reserved) != 0) {
        return std::unexpected("its attributes " + hex_of(area.objectAttributes, 8) + " set reserved bits (" +
                               hex_of(area.objectAttributes & reserved, 8) + "), which the TPM refuses");
    }
    const std::size_t name_size = digest_size(area.nameAlg);
    if (name_size == 0) {
        return std::unexpected("its nameAlg " + hex_of(area.nameAlg, 4) + " is no hash algorithm a TPM offers");
    }
    if (area.authPolicy.size != 0 && area.authPolicy.size != name_size) {
        return std::unexpected("its authPolicy is " + std::to_string(area.authPolicy.size) +
                               " bytes, neither empty nor a digest of its nameAlg (" + std::to_string(name_size) + ")");
    }
    return {};
}

// Nothing when the object's key can exist only inside this TPM: fixedTPM
// and fixedParent (it cannot be duplicated), and for a key the TPM made
// itself, sensitiveDataOrigin. An imported key (tpm2_import) or one whose
// private part was handed in (tpm2_create -i, for a key) was outside the
// TPM once and may still be; a sealed object's data is always handed in.
std::expected<void, std::string> kept_in_tpm(const TPMT_PUBLIC& area, BlobKind kind) {
    const TPMA_OBJECT attributes = area.objectAttributes;
    const char* missing = (attributes & TPMA_OBJECT_FIXEDTPM) == 0      ? "fixedTPM"
                          : (attributes & TPMA_OBJECT_FIXEDPARENT) == 0 ? "fixedParent"
                          : kind != BlobKind::Sealed && (attributes & TPMA_OBJECT_SENSITIVEDATAORIGIN) == 0
                              ? "sensitiveDataOrigin"
                              : nullptr;
    if (missing == nullptr) {
        return {};
    }
    const std::string why = std::string(missing) == "sensitiveDataOrigin"
                                ? "the TPM did not make its key, which came from outside (tpm2_import, or "
                                  "tpm2_create -i)"
                                : "it may be duplicated to another TPM or was imported (tpm2_import)";
    return std::unexpected("the object lacks " + std::string(missing) + ", so its key may exist outside this TPM: " +
                           why + "; tavek-tpm takes only objects whose key never leaves the TPM");
}

// Nothing when the private buffer's sizes agree with each other: the
// integrity HMAC under the SHA-256 storage primary (a 2-byte size and 32
// bytes), then the encrypted TPM2B_SENSITIVE, whose size, type and three
// sized fields take at least 10 bytes.
std::expected<void, std::string> private_sizes(const TPM2B_PRIVATE& priv) {
    constexpr std::size_t hmac_size = 32;
    constexpr std::size_t least_sensitive = 10;
    if (priv.size < 2) {
        return std::unexpected(std::string("its private part holds no integrity size"));
    }
    const std::size_t integrity_size = (std::size_t{priv.buffer[0]} << 8) | priv.buffer[1];
    if (integrity_size != hmac_size) {
        return std::unexpected("its private part's integrity HMAC is " + std::to_string(integrity_size) +
                               " bytes, not the 32 of the SHA-256 storage primary");
    }
    const std::size_t rest = priv.size - 2;
    if (rest < hmac_size + least_sensitive) {
        return std::unexpected("its private part is " + std::to_string(priv.size) +
                               " bytes, too short for the integrity HMAC and a sensitive area");
    }
    return {};
}

}  // namespace

std::expected<BlobParts, std::string> split_blob(std::span<const std::uint8_t> blob) {
    const auto area = blob_public_area(blob);
    if (!area) {
        return std::unexpected(area.error());
    }
    // Read above: the fields are there.
    const std::span<const std::uint8_t> private_bytes = object_blob_fields(blob)->private_part;
    const std::size_t private_size = private_bytes.size();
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
    if (const auto formed = well_formed(pub.publicArea); !formed) {
        return std::unexpected("PUB: " + formed.error());
    }
    const auto kind = blob_kind(pub.publicArea);
    if (!kind) {
        return std::unexpected("PUB: " + kind.error());
    }
    if (const auto kept = kept_in_tpm(pub.publicArea, *kind); !kept) {
        return std::unexpected("PUB: " + kept.error());
    }
    if (const auto fit = usable(pub.publicArea, *kind); !fit) {
        return std::unexpected("PUB: " + fit.error());
    }
    if (const auto sizes = private_sizes(priv); !sizes) {
        return std::unexpected("PRIV: " + sizes.error());
    }

    const auto area = marshal_public_area(pub.publicArea);
    if (!area) {
        return std::unexpected(std::string("PUB's public area does not marshal"));
    }
    const auto blob = encode_object_blob({priv.buffer, priv.size}, area->bytes());
    if (!blob) {
        return std::unexpected(blob.error());
    }
    return JoinedBlob{{blob->bytes().begin(), blob->bytes().end()}, *kind};
}

}  // namespace tavek::host
