// SPDX-License-Identifier: Apache-2.0
// Enrollment's look at an AK blob: the public area is found behind the
// private part, and a key lacking any property of an attestation key is
// refused with that property's reason.
#include "formats/ak_blob.hpp"

#include <gtest/gtest.h>
#include <tss2/tss2_mu.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "test_blobs.hpp"

namespace tavek::host {
namespace {

using test::ak_area;
using test::ak_attributes;
using test::blob_of;
using test::signer_attributes;

using Bytes = std::vector<std::uint8_t>;

// Checks the two steps from an AK blob to its public point: blob_public_area takes the blob apart,
// then attestation_key_point judges the key and returns the point. The tests start from the good
// key of ak_area and alter the key or the blob's bytes. This expected value is the uncompressed
// form, 65 bytes: 0x04, then x as 0x10 to 0x2F, then y as 0x80 to 0x9F.
Bytes expected_point() {
    Bytes point = {0x04};
    for (std::uint8_t i = 0; i < 32; ++i) {
        point.push_back(static_cast<std::uint8_t>(0x10 + i));
    }
    for (std::uint8_t i = 0; i < 32; ++i) {
        point.push_back(static_cast<std::uint8_t>(0x80 + i));
    }
    return point;
}

TEST(AkBlob, AnAttestationKeyGivesThePointInItsBlob) {
    const auto area = blob_public_area(blob_of(ak_area()));
    ASSERT_TRUE(area) << area.error();
    const auto point = attestation_key_point(*area);
    ASSERT_TRUE(point) << point.error();
    EXPECT_EQ(*point, expected_point());
}

// Dropping the first byte of x leaves the 31 bytes 0x11 to 0x2F. Padding must go in front, so the
// point has 0x00 where 0x10 stood and each later byte keeps its place; padding at the end would
// shift x.
TEST(AkBlob, ShortCoordinatesArePaddedBackTo32Bytes) {
    TPMT_PUBLIC area = ak_area();
    area.unique.ecc.x.size = 31;  // as if the TPM dropped a leading zero
    std::memmove(area.unique.ecc.x.buffer, area.unique.ecc.x.buffer + 1, 31);
    const auto point = attestation_key_point(area);
    ASSERT_TRUE(point) << point.error();
    Bytes want = expected_point();
    want[1] = 0;
    EXPECT_EQ(*point, want);
}

// One way to spoil the good key. The name becomes part of the test's name, so it must be unique
// and hold only letters, digits and underscores; the reason is compared in full, so a reworded
// message fails the case.
struct Refused {
    const char* name;
    std::function<void(TPMT_PUBLIC&)> change;
    const char* reason;
};

class AkBlobRefuses : public testing::TestWithParam<Refused> {};

// The altered key is marshalled into a blob and read back first, and that step must succeed. A
// change therefore has to leave a structure that still marshals, so that the refusal comes from
// attestation_key_point and not from the parsing.
TEST_P(AkBlobRefuses, WithTheMissingProperty) {
    TPMT_PUBLIC area = ak_area();
    GetParam().change(area);
    const auto read = blob_public_area(blob_of(area));
    ASSERT_TRUE(read) << read.error();
    const auto point = attestation_key_point(*read);
    ASSERT_FALSE(point);
    EXPECT_EQ(point.error(), GetParam().reason);
}

// Clears one attribute and leaves the others set, which ties the reason to that attribute. The
// lambda captures the attribute by value because it runs long after this function has returned.
Refused cleared(const char* name, TPMA_OBJECT attribute, const char* reason) {
    return {name, [attribute](TPMT_PUBLIC& a) { a.objectAttributes &= ~attribute; }, reason};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AkBlobRefuses,
    testing::Values(cleared("not_restricted", TPMA_OBJECT_RESTRICTED,
                            "the key is not restricted, so the TPM signs any digest with it"),
                    cleared("not_sign", TPMA_OBJECT_SIGN_ENCRYPT, "the key is not a signing key"),
                    cleared("not_fixed_tpm", TPMA_OBJECT_FIXEDTPM,
                            "the key is not fixedTPM, it may be copied to another TPM"),
                    cleared("not_fixed_parent", TPMA_OBJECT_FIXEDPARENT,
                            "the key is not fixedParent, it may be moved to another parent"),
                    cleared("not_sensitive_data_origin", TPMA_OBJECT_SENSITIVEDATAORIGIN,
                            "the key is not sensitiveDataOrigin, its private key may come from outside the TPM"),
                    Refused{"decrypt_too", [](TPMT_PUBLIC& a) { a.objectAttributes |= TPMA_OBJECT_DECRYPT; },
                            "the key also decrypts, it is not sign-only"},
                    // A restricted decryption key is a storage key, not an attestation key.
                    Refused{"storage_key",
                            [](TPMT_PUBLIC& a) {
                                // Two properties are wrong here, no signing and decryption
                                // allowed, and the expected reason names the first. This pins the
                                // order of the checks: signing is reported ahead of decryption.
                                a.objectAttributes =
                                    (a.objectAttributes & ~TPMA_OBJECT_SIGN_ENCRYPT) | TPMA_OBJECT_DECRYPT;
                            },
                            "the key is not a signing key"},
                    // The plug-in's signer key: everything but restricted.
                    Refused{"signer_key", [](TPMT_PUBLIC& a) { a.objectAttributes = signer_attributes; },
                            "the key is not restricted, so the TPM signs any digest with it"},
                    Refused{"p384", [](TPMT_PUBLIC& a) { a.parameters.eccDetail.curveID = TPM2_ECC_NIST_P384; },
                            "the key is not an ECC NIST P-256 key"},
                    Refused{"rsa",
                            [](TPMT_PUBLIC& a) {
                                // The parameters and the unique field are unions selected by the
                                // type, so the ECC values left in them must be replaced along with
                                // it. Zeroed algorithm fields do not mean "none"; TPM2_ALG_NULL
                                // has to be set for that. The empty modulus is enough, as the key
                                // is refused for its type.
                                a.type = TPM2_ALG_RSA;
                                a.parameters.rsaDetail = {};
                                a.parameters.rsaDetail.symmetric.algorithm = TPM2_ALG_NULL;
                                a.parameters.rsaDetail.scheme.scheme = TPM2_ALG_NULL;
                                a.parameters.rsaDetail.keyBits = 2048;
                                a.unique.rsa.size = 0;
                            },
                            "the key is not an ECC NIST P-256 key"},
                    Refused{"long_coordinate", [](TPMT_PUBLIC& a) { a.unique.ecc.y.size = 33; },
                            "the public point has a coordinate longer than 32 bytes"}),
    [](const testing::TestParamInfo<Refused>& param_info) { return std::string(param_info.param.name); });

TEST(AkBlob, FindsThePublicAreaBehindPrivatePartsOfAnySize) {
    // The sizes cover no private part, the smallest one, and one whose length does not fit in a
    // single byte. Comparing the attributes shows that reading began at the right offset.
    for (const std::size_t private_size : {0u, 1u, 300u}) {
        const auto area = blob_public_area(blob_of(ak_area(), private_size));
        ASSERT_TRUE(area) << private_size << ": " << area.error();
        EXPECT_EQ(area->objectAttributes, ak_attributes);
    }
}

TEST(AkBlob, RefusesBytesThatAreNoBlob) {
    const Bytes whole = blob_of(ak_area());
    struct Case {
        Bytes bytes;
        const char* reason;
    };
    // Only a byte of the four-byte length in front is changed, so the private part claims more
    // bytes than the blob holds.
    Bytes huge_length = whole;
    huge_length[3] = 0xFF;
    // Each case gets one step further: no bytes, fewer than the length needs, a length that
    // reaches too far, and a public area cut by one byte. The four zeros are a complete length of
    // 0 with nothing behind it, so they pass the length checks and fail only at unmarshalling.
    for (const Case& c :
         {Case{{}, "empty"}, Case{{1, 0, 0}, "too short to be a blob"},
          Case{huge_length, "too short: the private part runs past the end"},
          Case{Bytes(whole.begin(), whole.end() - 1), "its public area does not unmarshal as TPMT_PUBLIC"},
          Case{{0, 0, 0, 0}, "its public area does not unmarshal as TPMT_PUBLIC"}}) {
        const auto area = blob_public_area(c.bytes);
        ASSERT_FALSE(area) << c.reason;
        EXPECT_EQ(area.error(), c.reason);
    }
}

}  // namespace
}  // namespace tavek::host
