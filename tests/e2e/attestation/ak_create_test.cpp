// SPDX-License-Identifier: Apache-2.0
// tavek_tpm_ak_create against the software TPM: the blob's layout and the
// key's public area as the TPM made it.
#include <gtest/gtest.h>
#include <tss2/tss2_tpm2_types.h>

#include "e2e_checks.hpp"
#include "support/blob_parts.hpp"
#include "tpm_fixture.hpp"

namespace tavek::testing {
namespace {

using AkCreateTest = TpmTest;

TEST_F(AkCreateTest, BlobHoldsPrivatePartAndTheRestrictedP256Template) {
    Call call = ak_create();
    ASSERT_TRUE(call.ok()) << call.error();
    EXPECT_TRUE(call.events.empty());

    std::optional<BlobParts> parts = split_blob(call.bytes);
    ASSERT_TRUE(parts) << "blob is not length, private part, TPMT_PUBLIC";
    EXPECT_FALSE(parts->private_part.empty());
    // With an empty policy the public area takes 88 bytes: 10 for type, name algorithm, attributes
    // and policy size, 10 for symmetric, scheme with its hash, curve and KDF, then 34 for each
    // 32-byte coordinate with its size.
    EXPECT_EQ(parts->public_bytes.size(), 88u);
    // Adding the 4-byte length prefix must account for the whole blob, so nothing may trail the
    // public area.
    EXPECT_EQ(call.bytes.size(), 4 + parts->private_part.size() + 88);

    // restricted | sign | fixedTPM | fixedParent | sensitiveDataOrigin | userWithAuth
    expect_p256_signing_key(parts->public_area, 0x00050072u);
    EXPECT_EQ(sec1_point(parts->public_area).size(), 65u);
}

TEST_F(AkCreateTest, TwoCallsMakeTwoKeys) {
    Call first = ak_create();
    Call second = ak_create();
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(second.ok()) << second.error();
    // Unequal blobs could still share a key or a private part, so both are compared separately
    // below.
    EXPECT_NE(first.bytes, second.bytes);
    auto a = split_blob(first.bytes);
    auto b = split_blob(second.bytes);
    ASSERT_TRUE(a && b);
    EXPECT_NE(sec1_point(a->public_area), sec1_point(b->public_area));
    EXPECT_NE(a->private_part, b->private_part);
}

// Each lambda passes null for one slot and hands on the other, which must stay untouched.
TEST_F(AkCreateTest, NullSlotFailsSilentlyAndLeavesTheOtherSlot) {
    expect_silent_refusal([](std::uint8_t**, std::size_t* out_len) { return tavek_tpm_ak_create(nullptr, out_len); });
    expect_silent_refusal([](std::uint8_t** out, std::size_t*) { return tavek_tpm_ak_create(out, nullptr); });
}

}  // namespace
}  // namespace tavek::testing
