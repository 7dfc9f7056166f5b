// SPDX-License-Identifier: Apache-2.0
// The fixed-width byte forms handed to the host: the 65-byte SEC1 point and
// the 64-byte r || s signature, whatever lengths the TPM's values have.
#include "backend/signing/encodings.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavek {
namespace {

using Bytes = std::vector<std::uint8_t>;

// n bytes counting up from `first`; TPM values are built from these so a
// dropped, doubled or swapped byte shows.
Bytes counting(std::size_t n, std::uint8_t first) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(first + i);
    }
    return out;
}

TPM2B_ECC_PARAMETER parameter(const Bytes& value) {
    TPM2B_ECC_PARAMETER p{};
    p.size = static_cast<UINT16>(value.size());
    std::copy(value.begin(), value.end(), p.buffer);
    // Bytes past the size must not leak into the output.
    std::fill(p.buffer + value.size(), p.buffer + sizeof p.buffer, std::uint8_t{0xee});
    return p;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes bytes_of(const HeapBuffer& buffer) { return {buffer.bytes().begin(), buffer.bytes().end()}; }

// A value of n bytes starting at `first`, and the 32 bytes it must become.
struct Fitting {
    std::size_t n;
    Bytes fitted;
};

std::vector<Fitting> fittings(std::uint8_t first) {
    return {
        {0, Bytes(32, 0)},
        {1, Bytes(31, 0) + counting(1, first)},
        {31, Bytes{0} + counting(31, first)},
        {32, counting(32, first)},
        {33, counting(32, static_cast<std::uint8_t>(first + 1))},
        {48, counting(32, static_cast<std::uint8_t>(first + 16))},   // P-384
        {66, counting(32, static_cast<std::uint8_t>(first + 34))},   // P-521
        {128, counting(32, static_cast<std::uint8_t>(first + 96))},  // the whole buffer
    };
}

TPMT_PUBLIC ecc_area(TPM2_ECC_CURVE curve, const Bytes& x, const Bytes& y) {
    TPMT_PUBLIC area{};
    area.type = TPM2_ALG_ECC;
    area.nameAlg = TPM2_ALG_SHA256;
    area.parameters.eccDetail.curveID = curve;
    area.parameters.eccDetail.scheme.scheme = TPM2_ALG_ECDSA;
    area.unique.ecc.x = parameter(x);
    area.unique.ecc.y = parameter(y);
    return area;
}

TEST(EccPublicKeyEncoding, FitsEachCoordinateTo32Bytes) {
    // x and y lengths vary independently, so one coordinate's length
    // cannot steer the other's fitting.
    for (const Fitting& x : fittings(0x01)) {
        for (const Fitting& y : fittings(0x81)) {
            SCOPED_TRACE("x " + std::to_string(x.n) + " bytes, y " + std::to_string(y.n) + " bytes");
            Result<HeapBuffer> encoded =
                encode_ecc_public_key(ecc_area(TPM2_ECC_NIST_P256, counting(x.n, 0x01), counting(y.n, 0x81)));
            ASSERT_TRUE(encoded.has_value()) << encoded.error();
            EXPECT_EQ(bytes_of(*encoded), Bytes{0x04} + x.fitted + y.fitted);
        }
    }
}

TEST(EccPublicKeyEncoding, IgnoresTheCurve) {
    const Bytes x = counting(48, 0x01);
    const Bytes y = counting(48, 0x81);
    const Bytes expected = Bytes{0x04} + counting(32, 0x11) + counting(32, 0x91);
    for (TPM2_ECC_CURVE curve : {TPM2_ECC_NIST_P384, TPM2_ECC_BN_P256, TPM2_ECC_SM2_P256, TPM2_ECC_NONE}) {
        SCOPED_TRACE(curve);
        Result<HeapBuffer> encoded = encode_ecc_public_key(ecc_area(curve, x, y));
        ASSERT_TRUE(encoded.has_value()) << encoded.error();
        EXPECT_EQ(bytes_of(*encoded), expected);
    }
}

TEST(EccPublicKeyEncoding, RefusesOtherKeyTypes) {
    for (TPMI_ALG_PUBLIC type : {TPM2_ALG_KEYEDHASH, TPM2_ALG_RSA, TPM2_ALG_SYMCIPHER, TPM2_ALG_NULL}) {
        SCOPED_TRACE(type);
        // The unique field still holds a plausible point.
        TPMT_PUBLIC area = ecc_area(TPM2_ECC_NIST_P256, counting(32, 1), counting(32, 2));
        area.type = type;
        Result<HeapBuffer> encoded = encode_ecc_public_key(area);
        ASSERT_FALSE(encoded.has_value());
        EXPECT_EQ(encoded.error(), "expected ECC public key");
    }
}

TPMT_SIGNATURE ecc_signature(TPMI_ALG_SIG_SCHEME alg, TPMI_ALG_HASH hash, const Bytes& r, const Bytes& s) {
    TPMT_SIGNATURE sig{};
    sig.sigAlg = alg;
    sig.signature.ecdsa.hash = hash;
    sig.signature.ecdsa.signatureR = parameter(r);
    sig.signature.ecdsa.signatureS = parameter(s);
    return sig;
}

TEST(EcdsaSignatureEncoding, FitsRAndSTo32Bytes) {
    for (const Fitting& r : fittings(0x01)) {
        for (const Fitting& s : fittings(0x81)) {
            SCOPED_TRACE("r " + std::to_string(r.n) + " bytes, s " + std::to_string(s.n) + " bytes");
            Result<HeapBuffer> encoded = encode_ecdsa_signature(
                ecc_signature(TPM2_ALG_ECDSA, TPM2_ALG_SHA256, counting(r.n, 0x01), counting(s.n, 0x81)));
            ASSERT_TRUE(encoded.has_value()) << encoded.error();
            EXPECT_EQ(bytes_of(*encoded), r.fitted + s.fitted);
        }
    }
}

TEST(EcdsaSignatureEncoding, AcceptsAnyHash) {
    const Bytes expected = counting(32, 0x01) + counting(32, 0x81);
    for (TPMI_ALG_HASH hash : {TPM2_ALG_SHA1, TPM2_ALG_SHA384, TPM2_ALG_SHA512, TPM2_ALG_SM3_256, TPM2_ALG_NULL}) {
        SCOPED_TRACE(hash);
        Result<HeapBuffer> encoded =
            encode_ecdsa_signature(ecc_signature(TPM2_ALG_ECDSA, hash, counting(32, 0x01), counting(32, 0x81)));
        ASSERT_TRUE(encoded.has_value()) << encoded.error();
        EXPECT_EQ(bytes_of(*encoded), expected);
    }
}

TEST(EcdsaSignatureEncoding, RefusesOtherSignatureTypes) {
    // The ECC schemes carry r and s in the same place as ECDSA does.
    for (TPMI_ALG_SIG_SCHEME alg : {TPM2_ALG_ECDAA, TPM2_ALG_SM2, TPM2_ALG_ECSCHNORR, TPM2_ALG_RSASSA, TPM2_ALG_RSAPSS,
                                    TPM2_ALG_HMAC, TPM2_ALG_NULL}) {
        SCOPED_TRACE(alg);
        Result<HeapBuffer> encoded =
            encode_ecdsa_signature(ecc_signature(alg, TPM2_ALG_SHA256, counting(32, 1), counting(32, 2)));
        ASSERT_FALSE(encoded.has_value());
        EXPECT_EQ(encoded.error(), "unexpected signature type from TPM");
    }
}

}  // namespace
}  // namespace tavek
