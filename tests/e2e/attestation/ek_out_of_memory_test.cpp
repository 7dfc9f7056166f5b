// SPDX-License-Identifier: Apache-2.0
// ESAPI out of memory in the NV buffer query of tavek_tpm_ek_certificate:
// the process ends, as it does when the library's own allocation fails,
// and no NV read goes out. This binary defines calloc() itself to refuse
// the one block ESAPI allocates for the query's answer.
//
// Built only without sanitizers: they bring their own allocator.
#include <gtest/gtest.h>
#include <tss2/tss2_tpm2_types.h>

#include <atomic>
#include <cstddef>

#include "tavek_tpm_plugin.h"
#include "tpm_fixture.hpp"

extern "C" void* __libc_calloc(std::size_t count, std::size_t size);

namespace {

std::atomic<bool> refuse_capability_data{false};

}  // namespace

// Esys_GetCapability asks for calloc(sizeof(TPMS_CAPABILITY_DATA), 1);
// Debian 13's build of it passes the two the other way round.
extern "C" void* calloc(std::size_t count, std::size_t size) {
    constexpr std::size_t answer = sizeof(TPMS_CAPABILITY_DATA);
    const bool asks_for_answer = (count == answer && size == 1) || (count == 1 && size == answer);
    if (asks_for_answer && refuse_capability_data.exchange(false)) {
        return nullptr;
    }
    return __libc_calloc(count, size);
}

namespace tavek::testing {
namespace {

using EkOutOfMemoryTest = TpmTest;

TEST_F(EkOutOfMemoryTest, NoMemoryForTheNvBufferAnswerEndsTheProcess) {
    TAVEK_NEED_HARNESS();
    EXPECT_DEATH(
        {
            std::uint8_t* out = nullptr;
            std::size_t out_len = 0;
            refuse_capability_data = true;
            (void)tavek_tpm_ek_certificate(&out, &out_len);
        },
        "tavek-tpm-plugin: fatal: out of memory\n");
    const auto names = command_names();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "GetCapability") << ::testing::PrintToString(names);
}

}  // namespace
}  // namespace tavek::testing
