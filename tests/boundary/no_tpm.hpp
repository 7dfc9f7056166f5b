// SPDX-License-Identifier: Apache-2.0
#pragma once
// Shared by the tests that run where /dev has no TPM node: the text a
// failed connection carries there, and a fixture that captures events.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/capture_sink.hpp"
#include "support/event_checks.hpp"

namespace tavek::testing {

// "TPM context: " and the TCTI loader's own answer for the raw device,
// the node the library falls back to when the resource manager is absent.
std::string tpm_context_error();

// Skips unless /dev has no TPM node, then captures every event of the test.
class NoTpmTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override { sink_.reset(); }

    std::vector<CapturedEvent> events() { return sink_->take(); }

    // Expects exactly one event: an ERROR at the plug-in's target with the
    // single field `message` holding `text`.
    void expect_error_event(const std::string& text);

private:
    std::optional<CaptureSink> sink_;
};

using Slots = OutputSlots;

}  // namespace tavek::testing
