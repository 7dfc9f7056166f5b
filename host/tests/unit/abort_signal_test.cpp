// SPDX-License-Identifier: Apache-2.0
// SIGABRT keeps its meaning: the handler that passes on the plug-in's last
// words is there only during a call, so a SIGABRT between two calls ends
// the process as it would without tavek-tpm's handler.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <vector>

#include "plugin.hpp"

namespace tavek::host {
namespace {

void call_then_abort_signal() {
    const Plugin plugin = Plugin::load(TAVEK_FAKE_SILENT_PLUGIN);
    const std::vector<std::uint8_t> secret = {1, 2, 3};
    (void)plugin.seal(secret);
    (void)plugin.seal(secret);
    std::raise(SIGABRT);
    std::_Exit(0);  // reached only if the signal was swallowed
}

TEST(AbortSignal, BetweenCallsEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(call_then_abort_signal(), ::testing::KilledBySignal(SIGABRT), "");
}

TEST(AbortSignal, TheActionIsTheDefaultAgainAfterACall) {
    const Plugin plugin = Plugin::load(TAVEK_FAKE_SILENT_PLUGIN);
    const std::vector<std::uint8_t> secret = {1, 2, 3};
    (void)plugin.seal(secret);
    struct sigaction action = {};
    ASSERT_EQ(::sigaction(SIGABRT, nullptr, &action), 0);
    EXPECT_EQ(action.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace tavek::host
