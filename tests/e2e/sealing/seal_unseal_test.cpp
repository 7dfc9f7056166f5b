// SPDX-License-Identifier: Apache-2.0
// What a host sees of tavek_tpm_seal and tavek_tpm_unseal on a real TPM:
// round trips, the blob's shape, and the failures that name their step.
// These tests need no wire log or fault injection, so they also run on a
// kernel TPM; the fixture checks after each that the TPM holds nothing.
#include <gtest/gtest.h>
#include <tss2/tss2_tpm2_types.h>

#include <ostream>
#include <string>
#include <vector>

#include "backend/rc_text.hpp"
#include "support/blob_parts.hpp"
#include "tpm_fixture.hpp"

namespace tavek::testing {
namespace {

// The marshalled public area of a sealed data object: keyed-hash, SHA-256
// name, a 32-byte digest in unique.
constexpr std::size_t sealed_public_size = 46;

const std::string seal_prefix = "tavek_tpm_seal: ";
const std::string unseal_prefix = "tavek_tpm_unseal: ";

class SealTest : public TpmTest {};

class RoundTripTest : public SealTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(RoundTripTest, UnsealGivesBackExactlyTheSealedBytesOnEveryCall) {
    const Bytes secret = pattern_bytes(GetParam());
    const Call sealed = seal(secret);
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    EXPECT_TRUE(sealed.events.empty());
    const Bytes blob = sealed.bytes;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("unseal #" + std::to_string(round + 1));
        const Call unsealed = unseal(blob);
        ASSERT_TRUE(unsealed.ok()) << unsealed.error();
        EXPECT_TRUE(unsealed.events.empty());
        EXPECT_EQ(unsealed.bytes, secret);
    }
    EXPECT_EQ(blob, sealed.bytes) << "unseal changed the blob";
}

INSTANTIATE_TEST_SUITE_P(Sizes, RoundTripTest, ::testing::Values(1, 64, 128),
                         [](const auto& param_info) { return std::to_string(param_info.param) + "_bytes"; });

// The library's own limit is 256 bytes, checked once the storage primary
// exists; nothing of the secret reaches TPM2_Create.
TEST_F(SealTest, SecretOf257BytesFailsWithTheSizeText) {
    const Call call = seal(pattern_bytes(257));
    EXPECT_EQ(call.status, -1);
    EXPECT_TRUE(call.bytes.empty());
    EXPECT_EQ(call.error(), seal_prefix + "seal sensitive: parameter provided is of the wrong size");
}

// This TPM (libtpms) holds at most 128 bytes of sealed data and refuses an
// empty one; the library has no such limit of its own and reports the
// TPM's answer under its TPM2_Create label.
struct RefusedCase {
    const char* name;
    std::size_t size;
    bool null_pointer;         // for the empty secret: null data or a real buffer
    std::uint32_t tpm_answer;  // what TPM2_Create answers
};

const RefusedCase refused_cases[] = {
    {"129_bytes", 129, false, TPM2_RC_SIZE | TPM2_RC_P | TPM2_RC_1},           // inSensitive
    {"256_bytes", 256, false, TPM2_RC_SIZE | TPM2_RC_P | TPM2_RC_1},           // inSensitive
    {"empty_null_data", 0, true, TPM2_RC_ATTRIBUTES | TPM2_RC_P | TPM2_RC_2},  // inPublic
    {"empty_real_buffer", 0, false, TPM2_RC_ATTRIBUTES | TPM2_RC_P | TPM2_RC_2},
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class TpmRefusedSecretTest : public SealTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(TpmRefusedSecretTest, FailsUnderTheCreateLabelWithTheTpmsText) {
    const RefusedCase& c = GetParam();
    Bytes buffer = pattern_bytes(c.size == 0 ? 8 : c.size);
    const Call call = seal_raw(c.null_pointer ? nullptr : buffer.data(), c.size);
    EXPECT_EQ(call.status, -1);
    EXPECT_TRUE(call.bytes.empty());
    EXPECT_EQ(call.error(), seal_prefix + "TPM2_Create (seal): " + rc_text(c.tpm_answer));
}

INSTANTIATE_TEST_SUITE_P(LibtpmsLimits, TpmRefusedSecretTest, ::testing::ValuesIn(refused_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(SealTest, SameSecretTwiceGivesTwoDifferentBlobsThatBothUnseal) {
    const Bytes secret = pattern_bytes(32);
    const Call first = seal(secret);
    const Call second = seal(secret);
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_NE(first.bytes, second.bytes);
    for (const Call* sealed : {&first, &second}) {
        const Call unsealed = unseal(sealed->bytes);
        ASSERT_TRUE(unsealed.ok()) << unsealed.error();
        EXPECT_EQ(unsealed.bytes, secret);
    }
}

// The public part is the template the TPM was given, with only the TPM's
// digest filled in.
TEST_F(SealTest, BlobHoldsThePrivatePartThenTheTemplateWithADigest) {
    const Call sealed = seal(pattern_bytes(20));
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    const auto parts = split_blob(sealed.bytes);
    ASSERT_TRUE(parts) << "blob does not split into a length, private bytes and exactly one TPMT_PUBLIC";
    EXPECT_FALSE(parts->private_part.empty());
    EXPECT_EQ(sealed.bytes.size(), 4 + parts->private_part.size() + sealed_public_size);
    EXPECT_EQ(parts->public_bytes.size(), sealed_public_size);

    const TPMT_PUBLIC& area = parts->public_area;
    EXPECT_EQ(area.type, TPM2_ALG_KEYEDHASH);
    EXPECT_EQ(area.nameAlg, TPM2_ALG_SHA256);
    EXPECT_EQ(area.objectAttributes, 0x00000052u);
    EXPECT_EQ(area.authPolicy.size, 0);
    EXPECT_EQ(area.parameters.keyedHashDetail.scheme.scheme, TPM2_ALG_NULL);
    EXPECT_EQ(area.unique.keyedHash.size, 32);
}

// The library only reads the caller's secret, whether the call succeeds,
// is refused by the TPM, or is refused by the library.
TEST_F(SealTest, CallersSecretBufferIsUnchanged) {
    for (std::size_t size : {64, 129, 257}) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        Bytes buffer = pattern_bytes(size, 1);
        const Bytes before = pattern_bytes(size, 1);
        const Call call = seal_raw(buffer.data(), buffer.size());
        EXPECT_EQ(call.ok(), size <= 128) << call.error();
        EXPECT_EQ(buffer, before);
    }
}

// The public area's own length ends the blob; whatever follows is ignored.
TEST_F(SealTest, BytesAppendedToABlobDoNotChangeTheResult) {
    const Bytes secret = pattern_bytes(48);
    const Call sealed = seal(secret);
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    for (const Bytes& tail : {Bytes{0x00}, Bytes(100, 0xFF), secret}) {
        SCOPED_TRACE(std::to_string(tail.size()) + " bytes appended");
        Bytes longer = sealed.bytes;
        longer.insert(longer.end(), tail.begin(), tail.end());
        const Call unsealed = unseal(longer);
        ASSERT_TRUE(unsealed.ok()) << unsealed.error();
        EXPECT_EQ(unsealed.bytes, secret);
    }
}

// Blobs that decode but do not verify under this TPM's storage primary:
// TPM2_Load refuses them (the integrity check of inPrivate fails).
enum class Damage { foreign, private_byte, public_digest, public_attribute };

struct LoadRefusedCase {
    const char* name;
    Damage damage;
};

void PrintTo(const LoadRefusedCase& c, std::ostream* out) { *out << c.name; }

class LoadRefusedTest : public SealTest, public ::testing::WithParamInterface<LoadRefusedCase> {};

TEST_P(LoadRefusedTest, FailsUnderTheLoadLabelWithTheTpmsText) {
    Bytes blob;
    if (GetParam().damage == Damage::foreign) {
        blob = foreign_blob("sealed.blob");
        if (blob.empty()) {
            GTEST_SKIP() << "no foreign blobs (fixture foreign_blobs did not run)";
        }
    } else {
        const Call sealed = seal(pattern_bytes(16));
        ASSERT_TRUE(sealed.ok()) << sealed.error();
        blob = sealed.bytes;
        const auto parts = split_blob(blob);
        ASSERT_TRUE(parts);
        const std::size_t public_at = 4 + parts->private_part.size();
        switch (GetParam().damage) {
            case Damage::private_byte:
                blob[public_at - 1] ^= 0x01;  // last byte of the encrypted sensitive area
                break;
            case Damage::public_digest:
                blob.back() ^= 0x80;  // last byte of unique.keyedHash
                break;
            case Damage::public_attribute:
                blob[public_at + 6] ^= 0x04;  // objectAttributes (big-endian at +4): noDA, 0x400
                break;
            case Damage::foreign: break;
        }
        const auto damaged = split_blob(blob);
        ASSERT_TRUE(damaged) << "the damaged blob must still decode";
    }
    const Call call = unseal(blob);
    EXPECT_EQ(call.status, -1);
    EXPECT_TRUE(call.bytes.empty());
    EXPECT_EQ(call.error(),
              unseal_prefix + "TPM2_Load (wrong TPM?): " + rc_text(TPM2_RC_INTEGRITY | TPM2_RC_P | TPM2_RC_1));
}

INSTANTIATE_TEST_SUITE_P(Blobs, LoadRefusedTest,
                         ::testing::Values(LoadRefusedCase{"sealed_on_another_tpm", Damage::foreign},
                                           LoadRefusedCase{"private_byte_altered", Damage::private_byte},
                                           LoadRefusedCase{"public_digest_altered", Damage::public_digest},
                                           LoadRefusedCase{"public_attribute_altered", Damage::public_attribute}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Key blobs share the sealed blob's layout: they decode and load, and the
// TPM refuses to unseal a key.
struct KeyBlobCase {
    const char* name;
    Call (*create)();
};

void PrintTo(const KeyBlobCase& c, std::ostream* out) { *out << c.name; }

class KeyBlobTest : public SealTest, public ::testing::WithParamInterface<KeyBlobCase> {};

TEST_P(KeyBlobTest, FailsUnderTheUnsealLabelWithTheTpmsText) {
    const Call created = GetParam().create();
    ASSERT_TRUE(created.ok()) << created.error();
    const Call call = unseal(created.bytes);
    EXPECT_EQ(call.status, -1);
    EXPECT_TRUE(call.bytes.empty());
    EXPECT_EQ(call.error(), unseal_prefix + "TPM2_Unseal: " + rc_text(TPM2_RC_TYPE | TPM2_RC_H | TPM2_RC_1));
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyBlobTest,
                         ::testing::Values(KeyBlobCase{"signer_blob", [] { return signer_create(); }},
                                           KeyBlobCase{"ak_blob", [] { return ak_create(); }}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(SealTest, BlobOfFewerThanFourBytesIsTooShort) {
    const Bytes buffer = {0x2E, 0x00, 0x00};
    for (std::size_t size = 0; size <= 3; ++size) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        const Call call = unseal_raw(buffer.data(), size);
        EXPECT_EQ(call.status, -1);
        EXPECT_EQ(call.error(), unseal_prefix + "sealed blob too short");
    }
}

}  // namespace
}  // namespace tavek::testing
