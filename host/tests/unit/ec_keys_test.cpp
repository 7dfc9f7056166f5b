// SPDX-License-Identifier: Apache-2.0
// The host's signature and key encodings, checked against OpenSSL's own.
#include "formats/ec_keys.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "test_keys.hpp"

namespace tavek::host {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes message = {'h', 'e', 'l', 'l', 'o'};

TEST(Signatures, RawAndDerFormsConvertBothWaysAndBothVerify) {
    const PkeyPtr key = test::make_p256_key();
    for (int round = 0; round < 16; ++round) {  // short r or s shows up within a few rounds
        // ECDSA signing draws a fresh nonce, so each round gives another r and s. DER drops
        // leading zero bytes, and the raw form must pad them back to 32 bytes each, 64 in all.
        const Bytes der = test::der_sign(key.get(), message);
        const auto raw = der_signature_to_raw(der);
        ASSERT_TRUE(raw);
        ASSERT_EQ(raw->size(), 64u);
        // DER has one encoding for a value, so the bytes must match exactly.
        EXPECT_EQ(raw_signature_to_der(*raw), der);
        EXPECT_TRUE(verify_signature(key.get(), message, *raw));
        EXPECT_TRUE(verify_signature(key.get(), message, der));
    }
}

TEST(Signatures, DoNotVerifyWhenAnythingChanges) {
    const PkeyPtr key = test::make_p256_key();
    const PkeyPtr other = test::make_p256_key();
    const Bytes der = test::der_sign(key.get(), message);
    Bytes raw = *der_signature_to_raw(der);
    EXPECT_FALSE(verify_signature(other.get(), message, raw));
    // The last byte is the digit zero instead of the letter o.
    EXPECT_FALSE(verify_signature(key.get(), Bytes{'h', 'e', 'l', 'l', '0'}, raw));
    Bytes der_trailing = der;
    der_trailing.push_back(0);
    EXPECT_FALSE(verify_signature(key.get(), message, der_trailing));
    EXPECT_FALSE(der_signature_to_raw(der_trailing));
    EXPECT_FALSE(verify_signature(key.get(), message, Bytes(63, 1)));
    // Flips one bit and keeps the length, so only the signature check itself can refuse it. Done
    // last, because the lines above need raw unchanged.
    raw[0] ^= 0x80;
    EXPECT_FALSE(verify_signature(key.get(), message, raw));
}

// Malformed is told apart from "does not verify": 64 bytes and a whole DER
// value are signatures in form; a byte more or less of either is not.
TEST(Signatures, WellFormedIsSixtyFourBytesOrOneWholeDerValue) {
    const PkeyPtr key = test::make_p256_key();
    const Bytes der = test::der_sign(key.get(), message);
    Bytes der_short(der.begin(), der.end() - 1);
    Bytes der_trailing = der;
    der_trailing.push_back(0);
    EXPECT_TRUE(well_formed_signature(der));
    // Form only: an r and s of zero can never verify.
    EXPECT_TRUE(well_formed_signature(Bytes(64, 0)));
    for (const Bytes& malformed : {Bytes(63, 1), Bytes(65, 1), Bytes{}, der_short, der_trailing}) {
        EXPECT_FALSE(well_formed_signature(malformed)) << malformed.size() << " bytes";
    }
}

TEST(PublicKeys, PemDerAndPointFilesGiveTheSameKey) {
    const PkeyPtr key = test::make_p256_key();
    const Bytes point = test::point_of(key.get());
    const PkeyPtr from_point = key_from_point(point);
    ASSERT_TRUE(from_point);
    // Made from the key rebuilt from the point, so the loop below tests key_from_point() too.
    const std::string pem = public_key_pem(from_point.get());
    EXPECT_TRUE(pem.starts_with("-----BEGIN PUBLIC KEY-----\n"));
    // With a null pointer i2d_PUBKEY() allocates the buffer, which must be given back with
    // OPENSSL_free() once copied.
    unsigned char* der = nullptr;
    const int der_length = i2d_PUBKEY(key.get(), &der);
    const Bytes der_bytes(der, der + der_length);
    OPENSSL_free(der);

    for (const Bytes& file : {Bytes(pem.begin(), pem.end()), der_bytes, point}) {
        const PkeyPtr read = key_from_file_bytes(file);
        ASSERT_TRUE(read);
        // EVP_PKEY_eq() returns 0 for different keys and negative values for other failures, so
        // only 1 counts as equal.
        EXPECT_EQ(EVP_PKEY_eq(read.get(), key.get()), 1);
    }
}

TEST(PublicKeys, RefusesOtherCurvesAndPointsOffTheCurve) {
    const PkeyPtr p384(EVP_EC_gen("P-384"));
    unsigned char* der = nullptr;
    const int der_length = i2d_PUBKEY(p384.get(), &der);
    const Bytes p384_der(der, der + der_length);
    OPENSSL_free(der);
    EXPECT_FALSE(key_from_file_bytes(p384_der));

    Bytes point = test::point_of(test::make_p256_key().get());
    // Changes the lowest bit of Y. Only two values of Y fit a given X, so the point is, but for a
    // negligible chance, no longer on the curve.
    point[64] ^= 1;
    EXPECT_FALSE(key_from_point(point));
    EXPECT_FALSE(key_from_file_bytes(point));
    EXPECT_FALSE(key_from_file_bytes(Bytes{'n', 'o', 'p', 'e'}));
}

}  // namespace
}  // namespace tavek::host
