// SPDX-License-Identifier: Apache-2.0
#include "backend/signing/encodings.hpp"

#include <cstdint>
#include <cstring>

namespace tavek {
namespace {

// Appends a big-endian integer fitted to exactly 32 bytes: shorter values
// gain leading zeros, longer ones keep their last 32 bytes.
void append_fitted(HeapBuffer& out, const TPM2B_ECC_PARAMETER& value) {
    constexpr std::size_t width = 32;
    std::uint8_t fitted[width] = {};
    std::size_t n = value.size;
    // A size field larger than the array is cut to the array's capacity, so neither copy below
    // reads past the end of the parameter.
    if (n > sizeof(value.buffer)) {
        n = sizeof(value.buffer);
    }
    // With 33 bytes the copy starts at offset 1 and drops the first byte; with 31 it lands at
    // offset 1, behind one zero. Size 0 copies nothing and leaves 32 zeros.
    if (n >= width) {
        std::memcpy(fitted, value.buffer + (n - width), width);
    } else if (n != 0) {
        std::memcpy(fitted + (width - n), value.buffer, n);
    }
    out.append(fitted);
}

}  // namespace

Result<HeapBuffer> encode_ecc_public_key(const TPMT_PUBLIC& area) {
    if (area.type != TPM2_ALG_ECC) {
        return fail("expected ECC public key");
    }
    // One prefix byte and two 32-byte coordinates make 1 + 32 + 32 = 65, whatever sizes the TPM
    // gave x and y.
    HeapBuffer out(sec1_point_size);
    const std::uint8_t uncompressed = 0x04;
    out.append({&uncompressed, 1});
    append_fitted(out, area.unique.ecc.x);
    append_fitted(out, area.unique.ecc.y);
    return out;
}

Result<HeapBuffer> encode_ecdsa_signature(const TPMT_SIGNATURE& signature) {
    if (signature.sigAlg != TPM2_ALG_ECDSA) {
        return fail("unexpected signature type from TPM");
    }
    // r and s take 32 bytes each, so s starts at offset 32 even when r came back shorter.
    HeapBuffer out(raw_signature_size);
    append_fitted(out, signature.signature.ecdsa.signatureR);
    append_fitted(out, signature.signature.ecdsa.signatureS);
    return out;
}

}  // namespace tavek
