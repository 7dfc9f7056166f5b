// SPDX-License-Identifier: Apache-2.0
// The frame every data operation runs in: how a result is handed out, how
// a failure becomes -1 and one event, and that nothing else leaves it.
#include "lib/call_frame.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/capture_sink.hpp"
#include "support/event_checks.hpp"
#include "tavek_tpm_plugin.h"

namespace tavek {
namespace {

using Bytes = std::vector<std::uint8_t>;
using tavek::testing::CapturedEvent;
using tavek::testing::CaptureSink;

// Installs a capturing sink for the test and removes it afterwards.
class WithEvents : public ::testing::Test {
protected:
    void SetUp() override { sink_.emplace(); }
    void TearDown() override { sink_.reset(); }
    std::vector<CapturedEvent> events() { return sink_->take(); }

private:
    std::optional<CaptureSink> sink_;
};

using Slots = tavek::testing::OutputSlots;

Bytes counting(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return out;
}

// A result as an operation builds it: reserved up front, then appended in
// pieces, so its storage is usually larger than the result.
struct Built {
    const char* label;
    std::size_t reserved;
    std::vector<std::size_t> pieces;
};

void PrintTo(const Built& b, std::ostream* os) { *os << b.label; }

std::vector<Built> built_results() {
    return {
        {"nothing", 0, {}},
        {"reserved, nothing written", 64, {}},
        {"one byte in a large reservation", 4096, {1}},
        {"exact reservation", 65, {65}},
        {"grown piece by piece", 0, {3, 50, 1, 200, 7}},
        {"grown past a reservation", 16, {16, 17, 1000}},
    };
}

class HandOut : public WithEvents, public ::testing::WithParamInterface<Built> {};

TEST_P(HandOut, WritesTheExactResult) {
    const Built& b = GetParam();
    Bytes expected;
    for (std::size_t n : b.pieces) {
        Bytes piece = counting(n);
        expected.insert(expected.end(), piece.begin(), piece.end());
    }
    Slots slots;

    std::int32_t status = run_data_operation("tavek_tpm_test", &slots.ptr, &slots.len, [&]() -> Result<HeapBuffer> {
        HeapBuffer out(b.reserved);
        for (std::size_t n : b.pieces) {
            out.append(counting(n));
        }
        return out;
    });

    ASSERT_EQ(status, 0);
    EXPECT_TRUE(events().empty());
    ASSERT_EQ(slots.len, expected.size());
    if (expected.empty()) {
        EXPECT_EQ(slots.ptr, reinterpret_cast<std::uint8_t*>(std::uintptr_t{1}));
        tavek_tpm_free(slots.ptr, slots.len);  // the placeholder pair: nothing happens
        return;
    }
    ASSERT_NE(slots.ptr, &slots.sentinel);
    EXPECT_EQ(Bytes(slots.ptr, slots.ptr + slots.len), expected);
    // Trimmed: the allocation holds the result and no more than the
    // allocator's rounding (glibc: at most 24 bytes over).
    EXPECT_LT(malloc_usable_size(slots.ptr), slots.len + 32);
    // The host gives it back with the C library's free().
    std::free(slots.ptr);
}

INSTANTIATE_TEST_SUITE_P(Results, HandOut, ::testing::ValuesIn(built_results()),
                         [](const ::testing::TestParamInfo<Built>& built) {
                             std::string name = built.param.label;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

TEST(HeapBufferRelease, ShrinksTheStorageToTheResult) {
    HeapBuffer buffer(8192);
    buffer.append(counting(10));
    ASSERT_EQ(buffer.capacity(), 8192u);
    OwnedBuffer out = buffer.release_trimmed();
    ASSERT_EQ(out.len, 10u);
    EXPECT_EQ(Bytes(out.ptr, out.ptr + out.len), counting(10));
    EXPECT_LT(malloc_usable_size(out.ptr), out.len + 32);
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(buffer.capacity(), 0u);
    std::free(out.ptr);
}

using Failure = WithEvents;

TEST_F(Failure, LeavesTheSlotsAndEmitsOneEvent) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"TPM2_Create (seal): structure is the wrong size", "tavek_tpm_seal"},
        {"signer blob too short", "tavek_tpm_quote"},
        {"", "tavek_tpm_ek_certificate"},
        {"NV read at offset 1024: \xc3\xa9", "tavek_tpm_ek_certificate"},
    };
    for (const auto& [error, function] : cases) {
        SCOPED_TRACE(function + ": " + error);
        Slots slots;
        std::int32_t status =
            run_data_operation(function, &slots.ptr, &slots.len, [&]() -> Result<HeapBuffer> { return fail(error); });
        EXPECT_EQ(status, -1);
        EXPECT_TRUE(slots.untouched());
        tavek::testing::expect_one_error_event(events(), function + ": " + error);
    }
}

// No exception leaves the frame: the process ends with a diagnostic.
TEST(FrameDeathTest, AnEscapingExceptionEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Slots slots;
    EXPECT_DEATH(run_data_operation("tavek_tpm_seal", &slots.ptr, &slots.len,
                                    []() -> Result<HeapBuffer> { throw std::runtime_error("boom"); }),
                 "tavek-tpm-plugin: fatal: unexpected exception");
    EXPECT_DEATH(run_data_operation("tavek_tpm_seal", &slots.ptr, &slots.len,
                                    []() -> Result<HeapBuffer> { throw std::bad_alloc(); }),
                 "tavek-tpm-plugin: fatal: out of memory");
}

}  // namespace
}  // namespace tavek
