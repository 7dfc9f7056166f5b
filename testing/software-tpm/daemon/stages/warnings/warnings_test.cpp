// SPDX-License-Identifier: Apache-2.0
// What the warning lists accept and refuse, and how warnings count.
#include "warnings.hpp"

#include <gtest/gtest.h>
#include <tss2/tss2_tpm2_types.h>

#include <string>

namespace tavek::swtpm {
namespace {

TEST(WarningTableTest, WarningsAnswerTheirCountThenStop) {
    WarningTable table;
    std::string error;
    ASSERT_TRUE(table.apply("NV_Read:retry:2,0x144:nv_rate:1", error)) << error;
    EXPECT_EQ(table.on_command(TPM2_CC_NV_Read), TPM2_RC_RETRY);
    EXPECT_EQ(table.on_command(TPM2_CC_Create), std::nullopt);
    EXPECT_EQ(table.on_command(TPM2_CC_NV_Read), TPM2_RC_RETRY);
    EXPECT_EQ(table.on_command(TPM2_CC_NV_Read), std::nullopt);
    EXPECT_EQ(table.on_command(0x144), TPM2_RC_NV_RATE);
    EXPECT_EQ(table.on_command(0x144), std::nullopt);

    ASSERT_TRUE(table.apply("*:failure:0", error)) << error;
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(table.on_command(TPM2_CC_GetRandom), TPM2_RC_FAILURE);
    }
    ASSERT_TRUE(table.apply("clear", error));
    EXPECT_EQ(table.on_command(TPM2_CC_GetRandom), std::nullopt);

    for (const char* bad : {"NV_Read:retry", "NoSuch:retry:1", "NV_Read:bogus:1", "NV_Read:0:1", "NV_Read:retry:x"}) {
        EXPECT_FALSE(table.apply(bad, error)) << bad;
    }
    // A list with one bad entry arms none of it.
    EXPECT_FALSE(table.apply("Create:retry:1,Bad:retry:1", error));
    EXPECT_EQ(table.on_command(TPM2_CC_Create), std::nullopt);
}

}  // namespace
}  // namespace tavek::swtpm
