// SPDX-License-Identifier: Apache-2.0
// The exported functions on a machine without a TPM: the probe says so,
// every data operation fails at the connection with one ERROR event, and a
// malformed blob is refused before the connection is tried.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "no_tpm.hpp"
#include "operations.hpp"
#include "tavek_tpm_plugin.h"

namespace tavek::testing {
namespace {

using ProbeWithoutTpm = NoTpmTest;

TEST_F(ProbeWithoutTpm, ReturnsZeroWithADebugEvent) {
    EXPECT_EQ(tavek_tpm_available(), 0);

    expect_one_event(events(), log::Level::Debug, "tavek_tpm_plugin::backend::imp",
                     "tavek-tpm-plugin: no usable TPM (" + tpm_context_error() + ")");
}

class OperationWithoutTpm : public NoTpmTest, public ::testing::WithParamInterface<Operation> {};

std::string operation_name(const ::testing::TestParamInfo<Operation>& info) { return info.param.name; }

TEST_P(OperationWithoutTpm, FailsAtTheConnection) {
    const Operation& op = GetParam();
    std::vector<std::uint8_t> blob = well_formed_blob(op);
    const std::uint8_t input[] = {'h', 'o', 's', 't'};
    Slots slots;

    EXPECT_EQ(op.invoke(blob.data(), blob.size(), input, sizeof input, &slots.ptr, &slots.len), -1);

    EXPECT_TRUE(slots.untouched());
    expect_error_event(std::string(op.name) + ": " + tpm_context_error());
}

INSTANTIATE_TEST_SUITE_P(All, OperationWithoutTpm, ::testing::ValuesIn(all_operations()), operation_name);

// A blob the parser refuses, and the words after "sealed " / "signer ".
struct MalformedBlob {
    const char* label;
    std::vector<std::uint8_t> bytes;
    std::string failure;
};

std::vector<MalformedBlob> malformed_blobs() {
    std::vector<std::uint8_t> oversized_private(4 + 1551, 0);
    oversized_private[0] = 0x0f;  // L = 1551
    oversized_private[1] = 0x06;
    return {
        {"one byte", {0x00}, "blob too short"},
        {"three bytes", {0x01, 0x00, 0x00}, "blob too short"},
        {"private part cut off", {0x08, 0x00, 0x00, 0x00, 1, 2, 3}, "blob truncated"},
        {"private part too large", oversized_private, "private: parameter provided is of the wrong size"},
    };
}

// Each blob-taking operation, with the words its parser uses.
std::vector<Operation> blob_operations() {
    std::vector<Operation> ops;
    for (const Operation& op : all_operations()) {
        if (op.takes_blob) {
            ops.push_back(op);
        }
    }
    return ops;
}

class MalformedBlobWithoutTpm : public NoTpmTest, public ::testing::WithParamInterface<Operation> {};

TEST_P(MalformedBlobWithoutTpm, FailsOnTheBlobBeforeTheConnection) {
    const Operation& op = GetParam();
    const std::string words = op.kind == BlobKind::Sealed ? "sealed " : "signer ";
    const std::uint8_t input[] = {'n'};
    for (const MalformedBlob& blob : malformed_blobs()) {
        SCOPED_TRACE(blob.label);
        Slots slots;
        EXPECT_EQ(op.invoke(blob.bytes.data(), blob.bytes.size(), input, sizeof input, &slots.ptr, &slots.len), -1);
        EXPECT_TRUE(slots.untouched());
        expect_error_event(std::string(op.name) + ": " + words + blob.failure);
    }
}

INSTANTIATE_TEST_SUITE_P(All, MalformedBlobWithoutTpm, ::testing::ValuesIn(blob_operations()), operation_name);

}  // namespace
}  // namespace tavek::testing
