// SPDX-License-Identifier: Apache-2.0
// The latency stage: what --latency accepts, and that an answer comes no
// sooner than its command's time, charged again for each resend and for
// each command the path sent for it.
#include "latency.hpp"

#include "path/stage_module.hpp"
#include "stages/tpm/swtpm_link.hpp"
#include "wire.hpp"

#include <gtest/gtest.h>
#include <tss2/tss2_tpm2_types.h>

#include <string>
#include <utility>
#include <vector>

namespace tavek::swtpm {
namespace {

TEST(LatencyProfileTest, EachCommandGetsItsDelay) {
    LatencyProfile latency;
    std::string error;
    ASSERT_TRUE(latency.parse("discrete", error)) << error;
    EXPECT_EQ(latency.delay_ms(TPM2_CC_CreatePrimary), 250u);
    EXPECT_EQ(latency.delay_ms(TPM2_CC_Create), 150u);
    EXPECT_EQ(latency.delay_ms(TPM2_CC_NV_Read), 20u);
    ASSERT_TRUE(latency.parse("NV_Read=7", error)) << error;
    EXPECT_EQ(latency.delay_ms(TPM2_CC_NV_Read), 7u);
    EXPECT_EQ(latency.delay_ms(TPM2_CC_Create), 0u);
    for (const char* bad : {"x", "NoSuch=3", "Create=", "70000", "5,Create=-1"}) {
        EXPECT_FALSE(latency.parse(bad, error)) << bad;
    }
}

TEST(LatencyStageTest, TheOptionSetsTheStageUpOrLeavesItOut) {
    SwtpmLink tpm;  // not started: the stage never reaches it
    const HarnessParts parts{tpm, {}};
    std::vector<std::unique_ptr<Stage>> after;
    std::string error;

    auto module = latency_module();
    EXPECT_EQ(module->option(), "--latency");
    EXPECT_FALSE(module->take_option("5,NoSuch=1", error));
    EXPECT_EQ(error, "latency: unknown command 'NoSuch'");
    ASSERT_TRUE(module->take_option("0", error)) << error;
    EXPECT_FALSE(module->make_stage(parts, after)) << "no delay, no stage";
    ASSERT_TRUE(module->take_option("discrete", error)) << error;
    EXPECT_TRUE(module->make_stage(parts, after));
}

// Below the latency: the TPM answers, after it was sent the command twice
// and a ContextLoad for it.
class ResentAnswer final : public Stage {
public:
    void on_command(Exchange& x) override {
        x.retries = 1;
        x.swaps.push_back({TPM2_CC_ContextLoad, 0x80000000});
        x.tpm_answered(error_response(0));
    }
};

TEST(LatencyStageTest, TheAnswerWaitsForEveryCommandSentOnTheWire) {
    SwtpmLink tpm;
    const HarnessParts parts{tpm, {}};
    std::vector<std::unique_ptr<Stage>> after;
    std::string error;
    auto module = latency_module();
    ASSERT_TRUE(module->take_option("10,GetRandom=30", error)) << error;

    std::vector<std::unique_ptr<Stage>> stages;
    stages.push_back(module->make_stage(parts, after));
    stages.push_back(std::make_unique<ResentAnswer>());
    CommandPath path(std::move(stages));
    NodeRecord node;
    node.open(1);
    const std::vector<std::uint8_t> get_random = {0x80, 0x01, 0, 0, 0, 12, 0, 0, 0x01, 0x7b, 0, 8};
    Exchange x(node, 1, get_random);
    path.run(x);
    ASSERT_TRUE(x.response());
    // GetRandom twice (30 ms each) and the ContextLoad (10 ms, the default).
    EXPECT_GE(monotonic_ns() - x.arrived, std::uint64_t{70} * 1'000'000u);
}

}  // namespace
}  // namespace tavek::swtpm
