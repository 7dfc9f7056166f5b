// SPDX-License-Identifier: Apache-2.0
// The signing key end to end: tavek_tpm_signer_create, _public and _sign on
// the TPM behind the device node, checked with tpm2-tss's unmarshalling and
// OpenSSL. Runs inside the harness and on a kernel TPM alike; wire-log and
// fault checks are in signer_wire_test.cpp.
#include <gtest/gtest.h>
#include <tss2/tss2_tpm2_types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "e2e_checks.hpp"
#include "signer_fixture.hpp"
#include "support/blob_parts.hpp"
#include "support/crypto_checks.hpp"
#include "tpm_fixture.hpp"

namespace tavek::testing {
namespace {

// Runs the signer calls through wrappers that hand back a Call with status, output bytes, error
// text and events, then checks those against the blob taken apart by split_blob. SignerTest and
// the fixtures derived from it share one static blob and key per suite, so a test that needs a
// damaged blob changes a copy. Creation tests derive from TpmTest and make keys of their own.
// Refusals are matched by error text: the function's prefix plus a step label tells whether a call
// stopped in TPM2_Load, in TPM2_Sign or before either.
const std::string public_prefix = "tavek_tpm_signer_public: ";
const std::string sign_prefix = "tavek_tpm_signer_sign: ";

class SignerTest : public SignerSuiteTest {};

// null_pointer goes only with size 0: a null message with a length is an error, which
// NullMessageWithALengthIsRefusedSilentlyWithoutTheTpm covers.
struct MessageCase {
    // Also ends the generated test name, where GoogleTest takes only letters, digits and
    // underscores.
    const char* name;
    std::size_t size;
    bool null_pointer;
};

// GoogleTest prints a parameter through this; without it, a failure would show the struct's raw
// bytes.
std::ostream& operator<<(std::ostream& out, const MessageCase& c) { return out << c.name; }

class SignMessageTest : public SignerTest, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(SignMessageTest, SignatureVerifiesOverTheMessageAndNotOverAChangedOne) {
    const MessageCase& c = GetParam();
    Bytes message = pattern_bytes(c.size);
    // An empty vector's data() may be null, so the empty_real_pointer case borrows this byte's
    // address to get a pointer that is surely non-null with length 0.
    const std::uint8_t not_read = 0xEE;
    const std::uint8_t* pointer = c.null_pointer ? nullptr : (message.empty() ? &not_read : message.data());

    Call call = signer_sign_raw(blob().data(), blob().size(), pointer, message.size());
    ASSERT_TRUE(call.ok()) << call.error();
    EXPECT_TRUE(call.events.empty());
    // Two 32-byte numbers, r and s, back to back; a DER signature would vary in length.
    ASSERT_EQ(call.bytes.size(), 64u);
    EXPECT_TRUE(verify_p256_sha256(public_key(), message, call.bytes))
        << "not an ECDSA P-256 / SHA-256 signature over the message under the blob's key";

    // The empty message has no byte to change: one byte more is the change.
    if (message.empty()) {
        message.push_back(0x00);
    } else {
        // Flips one bit of the middle byte: index 0 for the one-byte message, 524288 for one MiB.
        // The length stays the same, so only the content can make verification fail.
        message[message.size() / 2] ^= 0x01;
    }
    EXPECT_FALSE(verify_p256_sha256(public_key(), message, call.bytes)) << "also verifies over a changed message";
}

INSTANTIATE_TEST_SUITE_P(Messages, SignMessageTest,
                         ::testing::Values(MessageCase{"empty_null_pointer", 0, true},
                                           MessageCase{"empty_real_pointer", 0, false},
                                           MessageCase{"one_byte", 1, false},
                                           MessageCase{"one_mib", std::size_t{1} << 20, false},
                                           MessageCase{"eight_mib", std::size_t{8} << 20, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(SignerTest, SameBlobGivesTheSameKeyEveryTimeAndItIsTheBlobsPoint) {
    const std::optional<BlobParts> parts = split_blob(blob());
    ASSERT_TRUE(parts);
    // Both coordinates must be full width for the stored point to have the 65 bytes expected
    // below: 1 + 32 + 32.
    ASSERT_EQ(parts->public_area.unique.ecc.x.size, 32u);
    ASSERT_EQ(parts->public_area.unique.ecc.y.size, 32u);
    const Bytes stored_point = sec1_point(parts->public_area);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Call call = signer_public(blob());
        ASSERT_TRUE(call.ok()) << call.error();
        EXPECT_TRUE(call.events.empty());
        ASSERT_EQ(call.bytes.size(), 65u);
        // 0x04 marks an uncompressed SEC1 point, x and y both following.
        EXPECT_EQ(call.bytes[0], 0x04);
        EXPECT_EQ(call.bytes, stored_point);
    }
}

class SignerCreateTest : public TpmTest {};

TEST_F(SignerCreateTest, EachCreationIsANewKeyOfTheTemplate) {
    Call first = signer_create();
    Call second = signer_create();
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_TRUE(first.events.empty());

    std::vector<Bytes> points;
    for (const Call* call : {&first, &second}) {
        SCOPED_TRACE(call == &first ? "first" : "second");
        const std::optional<BlobParts> parts = split_blob(call->bytes);
        ASSERT_TRUE(parts) << "blob does not split into length, private part and exactly one TPMT_PUBLIC";
        EXPECT_FALSE(parts->private_part.empty());
        // 4 bytes of length field, the private part, then the public area. Of its 88 bytes the
        // point takes 68: two coordinates, each a 2-byte size and 32 bytes.
        EXPECT_EQ(call->bytes.size(), 4 + parts->private_part.size() + 88);
        EXPECT_EQ(parts->public_bytes.size(), 88u);

        // sign | fixedTPM | fixedParent | sensitiveDataOrigin | userWithAuth
        expect_p256_signing_key(parts->public_area, 0x00040072u);

        // The point is the TPM's: the key the TPM reports for the loaded blob.
        Call key = signer_public(call->bytes);
        ASSERT_TRUE(key.ok()) << key.error();
        EXPECT_EQ(key.bytes, sec1_point(parts->public_area));
        points.push_back(key.bytes);
    }
    // Different blobs alone would not prove different keys, since the private parts could differ
    // around the same key; the points are therefore compared too.
    EXPECT_NE(first.bytes, second.bytes);
    ASSERT_EQ(points.size(), 2u);
    EXPECT_NE(points[0], points[1]) << "two creations gave the same key";
}

// Blobs of the other kinds share the layout; the TPM or the key-type check
// tells them apart.
class OtherKindTest : public SignerTest {
protected:
    // This hides the base's static function and GoogleTest calls only this one, so the base has to
    // be called by hand. Without that, blob_ would stay empty and the base SetUp would dereference
    // an empty optional.
    static void SetUpTestSuite() {
        SignerTest::SetUpTestSuite();
        sealed_ = seal(bytes_of("sealed data, not a key"));
        ak_ = ak_create();
    }
    static void TearDownTestSuite() {
        sealed_.reset();
        ak_.reset();
        SignerTest::TearDownTestSuite();
    }
    // A failed ASSERT in the base SetUp leaves only that function, so the lines after it still
    // run; they can, because SetUpTestSuite has filled both optionals whether or not the calls
    // succeeded.
    void SetUp() override {
        SignerTest::SetUp();
        ASSERT_TRUE(sealed_->ok()) << sealed_->error();
        ASSERT_TRUE(ak_->ok()) << ak_->error();
    }
    static const Bytes& sealed_blob() { return sealed_->bytes; }
    static const Bytes& ak_blob() { return ak_->bytes; }

private:
    static inline std::optional<Call> sealed_;
    static inline std::optional<Call> ak_;
};

// The expected label is TPM2_Sign's, so both blobs must get through TPM2_Load first; a refusal
// there would carry the load label that UnloadableBlobTest expects.
TEST_F(OtherKindTest, SignRefusesSealedAndAttestationKeyBlobsInTpm2Sign) {
    struct Case {
        const char* name;
        // Refers to the fixture's static blobs, which last until TearDownTestSuite.
        const Bytes& blob;
    };
    for (const Case& c : {Case{"sealed blob", sealed_blob()}, Case{"attestation-key blob", ak_blob()}}) {
        SCOPED_TRACE(c.name);
        expect_tpm_refusal(signer_sign(c.blob, bytes_of("message")), sign_prefix + "TPM2_Sign (signer): ", "Sign");
    }
}

TEST_F(OtherKindTest, PublicKeyOfASealedBlobIsRefusedAsNotEcc) {
    Call call = signer_public(sealed_blob());
    EXPECT_EQ(call.status, -1);
    // The whole text is compared and ends with the reason, with no TPM response code after it.
    EXPECT_EQ(call.error(), public_prefix + "expected ECC public key");
}

// signer_public accepts an ECC key of another kind. The comparison with the suite's own key shows
// that the answer follows the blob passed in.
TEST_F(OtherKindTest, PublicKeyOfAnAttestationKeyBlobIsItsKey) {
    Call call = signer_public(ak_blob());
    ASSERT_TRUE(call.ok()) << call.error();
    const std::optional<BlobParts> parts = split_blob(ak_blob());
    ASSERT_TRUE(parts);
    EXPECT_EQ(call.bytes, sec1_point(parts->public_area));
    EXPECT_NE(call.bytes, public_key());
}

// Blobs that decode but that this TPM cannot load.
struct UnloadableCase {
    const char* name;
    // Gets the suite's blob and returns the one to be refused; an empty result makes the test
    // skip.
    std::function<Bytes(const Bytes& own_blob)> make;
};

std::ostream& operator<<(std::ostream& out, const UnloadableCase& c) { return out << c.name; }

// Skips the 4-byte length field and flips a bit halfway into the private part: with 100 private
// bytes, index 54. The lengths stay intact, so the blob still splits, but the TPM's integrity
// check over the private part no longer matches.
Bytes flip_private_byte(const Bytes& blob) {
    Bytes changed = blob;
    const std::optional<BlobParts> parts = split_blob(blob);
    changed.at(4 + parts.value().private_part.size() / 2) ^= 0x01;
    return changed;
}

Bytes flip_point_byte(const Bytes& blob) {
    Bytes changed = blob;
    // The last byte of the blob is the last byte of unique.ecc.y.
    changed.back() ^= 0x01;
    return changed;
}

Bytes drop_private_part(const Bytes& blob) {
    const std::optional<BlobParts> parts = split_blob(blob);
    // L = 0, then the public part unchanged.
    Bytes changed = parts.value().public_bytes;
    // Four zero bytes in front are the length field for L = 0; with 88 public bytes the blob
    // becomes 92 bytes long.
    changed.insert(changed.begin(), 4, 0x00);
    return changed;
}

class UnloadableBlobTest : public SignerTest, public ::testing::WithParamInterface<UnloadableCase> {};

TEST_P(UnloadableBlobTest, PublicKeyAndSignFailInTpm2Load) {
    const Bytes refused = GetParam().make(blob());
    if (refused.empty()) {
        GTEST_SKIP() << "no foreign blobs (fixture e2e.foreign_blobs did not run)";
    }
    struct Operation {
        const char* name;
        std::string prefix;
        std::function<Call()> run;
    };
    // The calls are kept as functions so that each runs only in the loop, under its own trace and
    // after the previous one has been checked.
    const Operation operations[] = {
        {"signer_public", public_prefix, [&] { return signer_public(refused); }},
        {"signer_sign", sign_prefix, [&] { return signer_sign(refused, bytes_of("message")); }},
    };
    for (const Operation& op : operations) {
        SCOPED_TRACE(op.name);
        // Signing must stop at the load as well, so both operations share the label and differ
        // only in their prefix.
        expect_tpm_refusal(op.run(), op.prefix + "TPM2_Load (signer, wrong TPM?): ", "Load");
    }
}

INSTANTIATE_TEST_SUITE_P(Blobs, UnloadableBlobTest,
                         ::testing::Values(UnloadableCase{"from_another_tpm",
                                                          [](const Bytes&) { return foreign_blob("signer.blob"); }},
                                           UnloadableCase{"private_byte_flipped", flip_private_byte},
                                           UnloadableCase{"point_byte_flipped", flip_point_byte},
                                           UnloadableCase{"private_part_empty", drop_private_part}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(SignerTest, NullMessageWithALengthIsRefusedSilentlyWithoutTheTpm) {
    for (std::size_t length : {std::size_t{1}, std::size_t{1} << 20}) {
        SCOPED_TRACE(length);
        // Calls the exported function directly, because the helper supplies the output pointers.
        expect_silent_refusal([&](std::uint8_t** out, std::size_t* out_len) {
            return tavek_tpm_signer_sign(blob().data(), blob().size(), nullptr, length, out, out_len);
        });
    }
}

TEST_F(SignerTest, BlobShorterThanItsLengthFieldIsRefusedWithoutTheTpm) {
    // Real bytes behind a non-null pointer: only the length is short.
    const std::uint8_t bytes[3] = {0x10, 0x00, 0x00};
    // Sizes 0 to 3 stay inside the array, and each leaves the 4-byte length field incomplete.
    for (std::size_t size = 0; size < 4; ++size) {
        SCOPED_TRACE(size);
        const DeviceActivity before = device_activity();
        Call public_call = signer_public_raw(bytes, size);
        // A null message of length 0 is valid, so the short blob is the only thing left to refuse.
        Call sign_call = signer_sign_raw(bytes, size, nullptr, 0);
        EXPECT_EQ(public_call.status, -1);
        EXPECT_EQ(public_call.error(), public_prefix + "signer blob too short");
        EXPECT_EQ(sign_call.status, -1);
        EXPECT_EQ(sign_call.error(), sign_prefix + "signer blob too short");
        // Equal activity before and after shows that neither call got as far as the device.
        EXPECT_EQ(device_activity(), before);
    }
}

}  // namespace
}  // namespace tavek::testing
