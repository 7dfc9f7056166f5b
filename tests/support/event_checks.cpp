// SPDX-License-Identifier: Apache-2.0
#include "support/event_checks.hpp"

#include <gtest/gtest.h>

namespace tavek::testing {

void expect_one_event(const std::vector<CapturedEvent>& events, log::Level level, std::string_view target,
                      const std::string& message) {
    // The fatal assertions leave this function before an element that does not exist is indexed;
    // the caller's test body carries on.
    ASSERT_EQ(events.size(), 1u) << "expected one event: " << message;
    EXPECT_EQ(events[0].level, level);
    EXPECT_EQ(events[0].target, target);
    ASSERT_EQ(events[0].fields.size(), 1u);
    EXPECT_EQ(events[0].fields[0].first, "message");
    EXPECT_EQ(events[0].fields[0].second, message);
}

}  // namespace tavek::testing
