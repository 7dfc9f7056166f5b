// SPDX-License-Identifier: Apache-2.0
// scrub_stack_below() clears what an earlier call left in the dead frames
// below its caller, as deep as tpm2-tss's calls reach. The end-to-end check
// of seal and unseal is in tests/e2e/sealing/secret_wipe_test.cpp.
#include "backend/memory/stack_scrub.hpp"
#include "support/stack_search.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>

namespace {

using tavek::scrub_stack_below;
using tavek::testing::copies_left_on_the_stack_by;

constexpr auto secret = tavek::testing::made_up_secret<64>(0x2545f491);

// A call that leaves a copy of the secret `Depth` bytes below its caller's
// frame, as tpm2-tss leaves its decrypted buffers.
template <std::size_t Depth>
[[gnu::noinline]] void leave_copy() {
    std::array<std::uint8_t, Depth> frame;  // NOLINT(cppcoreguidelines-pro-type-member-init)
    std::memcpy(frame.data(), secret.data(), secret.size());
    // The bytes must be stored: the compiler cannot see what reads them.
    asm volatile("" : : "r"(frame.data()) : "memory");
}

struct Case {
    const char* where;
    void (*call)();
};
// Where tpm2-tss leaves the secret after TPM2_Unseal (about 1.4 KiB down),
// how deep its calls reach (4.5 KiB), with trace logging (13 KiB), and the
// deepest the scrub promises.
const Case cases[] = {
    {"1.5 KiB", leave_copy<1536>},
    {"4.5 KiB", leave_copy<4608>},
    {"13 KiB", leave_copy<13312>},
    {"the scrub's depth", leave_copy<tavek::stack_scrub_depth - 512>},
};

class StackScrub : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "AddressSanitizer keeps frames on a stack of its own";
#endif
        // This binary binds its calls lazily (the plug-in binds at load):
        // the first call of the wipe would go through the dynamic linker,
        // which saves the vector registers, secret bytes and all, on the
        // stack below the scrub's reach.
        scrub_stack_below();
    }
};

TEST_F(StackScrub, ClearsACopyLeftBelowTheCaller) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        // The search sees the copy where nothing clears it ...
        EXPECT_EQ(copies_left_on_the_stack_by(c.call, secret), 1);
        // ... and not after the scrub.
        EXPECT_EQ(copies_left_on_the_stack_by(
                      [&] {
                          c.call();
                          scrub_stack_below();
                      },
                      secret),
                  0);
    }
}

}  // namespace
