// SPDX-License-Identifier: Apache-2.0
#pragma once
// Blobs made here, for tests that read their public area: the plug-in's
// attestation key and signer key, and a blob around any public area.
#include <gtest/gtest.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_tpm2_types.h>

#include <cstdint>
#include <vector>

namespace tavek::host::test {

using Bytes = std::vector<std::uint8_t>;

// What the plug-in's attestation key looks like: restricted ECDSA P-256,
// fixedTPM, fixedParent, sensitiveDataOrigin, userWithAuth, sign.
inline constexpr TPMA_OBJECT ak_attributes = 0x00050072;
inline constexpr TPMA_OBJECT signer_attributes = 0x00040072;

inline TPMT_PUBLIC ak_area() {
    TPMT_PUBLIC area{};
    area.type = TPM2_ALG_ECC;
    area.nameAlg = TPM2_ALG_SHA256;
    area.objectAttributes = ak_attributes;
    area.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_NULL;
    area.parameters.eccDetail.scheme.scheme = TPM2_ALG_ECDSA;
    area.parameters.eccDetail.scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    area.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
    area.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
    area.unique.ecc.x.size = 32;
    area.unique.ecc.y.size = 32;
    for (std::uint8_t i = 0; i < 32; ++i) {
        area.unique.ecc.x.buffer[i] = static_cast<std::uint8_t>(0x10 + i);
        area.unique.ecc.y.buffer[i] = static_cast<std::uint8_t>(0x80 + i);
    }
    return area;
}

inline Bytes blob_of(const TPMT_PUBLIC& area, std::size_t private_size = 126) {
    Bytes blob = {static_cast<std::uint8_t>(private_size), static_cast<std::uint8_t>(private_size >> 8), 0, 0};
    blob.resize(4 + private_size, 0xA5);
    // Shaped as the TPM's: the size of a SHA-256 integrity HMAC first.
    if (private_size >= 2) {
        blob[4] = 0;
        blob[5] = 32;
    }
    Bytes marshalled(sizeof(TPMT_PUBLIC));
    std::size_t offset = 0;
    EXPECT_EQ(Tss2_MU_TPMT_PUBLIC_Marshal(&area, marshalled.data(), marshalled.size(), &offset), TSS2_RC_SUCCESS);
    blob.insert(blob.end(), marshalled.begin(), marshalled.begin() + static_cast<long>(offset));
    return blob;
}

}  // namespace tavek::host::test
