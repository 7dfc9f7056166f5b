// SPDX-License-Identifier: Apache-2.0
// What the NV buffer profile accepts and refuses.
#include "nv_buffer.hpp"

#include <gtest/gtest.h>
#include <tss2/tss2_tpm2_types.h>

#include <string>

namespace tavek::swtpm {
namespace {

TEST(NvBufferProfileTest, SizesAndNames) {
    NvBufferProfile nv;
    std::string error;
    ASSERT_TRUE(nv.parse("768", error));
    EXPECT_EQ(nv.read_limit, 768u);
    ASSERT_TRUE(nv.parse("zero", error));
    EXPECT_EQ(nv.read_limit, std::nullopt);
    for (const char* bad : {"0", "65536", "-1", "big"}) {
        EXPECT_FALSE(nv.parse(bad, error)) << bad;
    }
}

}  // namespace
}  // namespace tavek::swtpm
