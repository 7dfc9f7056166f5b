// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the tests expect of the plug-in's output at the boundary: exactly one
// event with a given level, target and single `message` field, and output
// slots that a failed call leaves as the caller set them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/capture_sink.hpp"

namespace tavek::testing {

// Expects `events` to hold exactly one event: `level` at `target`, with the
// single field `message` holding `message`.
void expect_one_event(const std::vector<CapturedEvent>& events, log::Level level, std::string_view target,
                      const std::string& message);

// The ERROR event of a failed data operation.
inline void expect_one_error_event(const std::vector<CapturedEvent>& events, const std::string& message) {
    expect_one_event(events, log::Level::Error, log::plugin_target, message);
}

// Output slots holding values of the caller's before a call, to show that a
// failed call leaves them alone.
struct OutputSlots {
    std::uint8_t sentinel = 0;
    std::uint8_t* ptr = &sentinel;
    std::size_t len = 0x5eed;

    bool untouched() const { return ptr == &sentinel && len == 0x5eed; }
};

}  // namespace tavek::testing
