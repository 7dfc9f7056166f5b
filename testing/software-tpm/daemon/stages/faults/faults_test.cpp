// SPDX-License-Identifier: Apache-2.0
// Fault counting follows the documented rules: each fault its own code,
// once, the earlier of two first.
#include "faults.hpp"

#include <gtest/gtest.h>
#include <tss2/tss2_tpm2_types.h>

#include <string>

namespace tavek::swtpm {
namespace {

TEST(FaultTableTest, EachFaultCountsItsOwnCodeAndFiresOnce) {
    FaultTable t;
    std::string error;
    ASSERT_TRUE(t.apply("arm 0x165 2 0x101 after", error));
    ASSERT_TRUE(t.apply("arm 0x17b 1 0x902 instead", error));
    EXPECT_FALSE(t.on_command(TPM2_CC_FlushContext, 1));
    auto random = t.on_command(TPM2_CC_GetRandom, 2);
    ASSERT_TRUE(random);
    EXPECT_EQ(random->mode, FaultMode::instead);
    EXPECT_FALSE(t.on_command(TPM2_CC_GetRandom, 3)) << "fired once";
    auto flush = t.on_command(TPM2_CC_FlushContext, 4);
    ASSERT_TRUE(flush);
    EXPECT_EQ(flush->response_code, 0x101u);
    EXPECT_EQ(flush->mode, FaultMode::after);
    EXPECT_FALSE(t.on_command(TPM2_CC_FlushContext, 5));
}

TEST(FaultTableTest, TwoFaultsDueOnOneCommandGiveItTheEarlierAnswer) {
    FaultTable t;
    std::string error;
    ASSERT_TRUE(t.apply("arm 0x17b 1 0x101 instead", error));
    ASSERT_TRUE(t.apply("arm 0x17b 1 0x902 instead", error));
    EXPECT_EQ(t.on_command(TPM2_CC_GetRandom, 1)->response_code, 0x101u);
    EXPECT_FALSE(t.on_command(TPM2_CC_GetRandom, 2));
}

TEST(FaultTableTest, MalformedLinesAreRefused) {
    FaultTable t;
    for (const char* line : {"arm", "arm 0x17b 0 0x101 instead", "arm 0x17b 1 0x101 sometimes",
                             "arm 0x1000000000 1 0 after", "arm x 1 0 after", "arm 0x17b -1 0 after", "disarm"}) {
        SCOPED_TRACE(line);
        std::string error;
        EXPECT_FALSE(t.apply(line, error));
        EXPECT_FALSE(error.empty());
    }
    EXPECT_TRUE(t.text().empty());
}

}  // namespace
}  // namespace tavek::swtpm
