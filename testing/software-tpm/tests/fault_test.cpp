// SPDX-License-Identifier: Apache-2.0
// Armed faults answer the chosen command, and the client sees the answer.
#include "tavek_swtpm_client.hpp"
#include "tpm_access.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tavek::swtpm::test {
namespace {

// Arms faults in the running daemon, sends TPM commands through ESYS or a raw device, and checks
// both the answer the client gets and the wire log's record of it. An 'instead' fault answers in
// place of the TPM, while an 'after' fault lets the TPM act and then replaces its answer, so the
// tests use the census of transient objects to tell the two apart. Faults and damage are armed in
// the daemon and not on a connection, which is why the fixture clears them when a test ends.
constexpr std::uint32_t injected_rc = TPM2_RC_FAILURE;

class FaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!harness_available() || layout() != "both") {
            GTEST_SKIP() << "needs the harness, layout both";
        }
        clear_faults();
        clear_wire_logs();
    }
    // GoogleTest runs TearDown even after a skip in SetUp, so the harness has to be checked again
    // before the daemon is addressed.
    void TearDown() override {
        if (harness_available()) {
            clear_faults();
            clear_mutations();
            clear_spread_damage();
        }
    }

    // The result pointer starts as null and free accepts null, so one path serves both success and
    // an injected error.
    static TSS2_RC get_random(ESYS_CONTEXT* ctx) {
        TPM2B_DIGEST* random = nullptr;
        TSS2_RC rc = Esys_GetRandom(ctx, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, 8, &random);
        free(random);
        return rc;
    }
};

TEST_F(FaultTest, InsteadAnswersTheNthCommandWithoutTheTpm) {
    for (unsigned nth : {1u, 3u}) {
        SCOPED_TRACE("nth " + std::to_string(nth));
        EsysConnection esys("/dev/tpmrm0");
        // Connecting may itself send commands; clearing after it leaves only the GetRandom calls
        // below in the log. With nth 3 that makes four records, and log[2] is the faulted one.
        clear_wire_logs();
        arm_fault({TPM2_CC_GetRandom, nth, injected_rc, FaultMode::instead});
        for (unsigned i = 1; i < nth; ++i) {
            EXPECT_EQ(get_random(esys.get()), 0u);
        }
        EXPECT_EQ(get_random(esys.get()), injected_rc);
        EXPECT_EQ(get_random(esys.get()), 0u) << "a fault fires once";

        auto log = wire_log(Node::tpmrm0);
        ASSERT_EQ(log.size(), nth + 1);
        EXPECT_EQ(log[nth - 1].fault, "instead");
        EXPECT_EQ(log[nth - 1].response_code, injected_rc);
        EXPECT_EQ(log[nth - 1].response_size, 10u);
        EXPECT_EQ(log[nth].fault, "");
    }
}

TEST_F(FaultTest, AfterLetsTheTpmRunTheCommandAndReportsFailure) {
    EsysConnection esys("/dev/tpm0");
    ESYS_TR primary = create_primary(esys.get());
    TPM2_HANDLE handle = 0;
    ASSERT_EQ(Esys_TR_GetTpmHandle(esys.get(), primary, &handle), 0u);
    arm_fault({TPM2_CC_FlushContext, 1, injected_rc, FaultMode::after});
    EXPECT_EQ(Esys_FlushContext(esys.get(), primary), injected_rc);
    EXPECT_TRUE(census().transient.empty()) << "the TPM flushed it nonetheless";

    const WireRecord flush = wire_log(Node::tpm0).back();
    EXPECT_EQ(flush.fault, "after");
    EXPECT_EQ(flush.response_code, injected_rc);
    // The record keeps two codes: response_code is what the client was sent, tpm_response_code
    // what the TPM returned, 0 here because the flush itself succeeded.
    EXPECT_EQ(flush.tpm_response_code, 0u);
    esys.close();
}

TEST_F(FaultTest, SeveralFaultsFireEachOnItsOwnCommand) {
    EsysConnection esys("/dev/tpmrm0");
    // Each fault counts only its own command code. The CreatePrimary between the two GetRandom
    // calls does not advance the GetRandom count, so it is the second GetRandom that fails.
    arm_fault({TPM2_CC_GetRandom, 2, TPM2_RC_VALUE, FaultMode::instead});
    arm_fault({TPM2_CC_CreatePrimary, 1, injected_rc, FaultMode::instead});
    EXPECT_EQ(get_random(esys.get()), 0u);
    TSS2_RC rc = 0;
    create_primary(esys.get(), &rc);
    EXPECT_EQ(rc, injected_rc);
    EXPECT_TRUE(census().transient.empty()) << "an 'instead' command never reaches the TPM";
    EXPECT_EQ(get_random(esys.get()), TPM2_RC_VALUE);
}

TEST_F(FaultTest, ClearDisarmsEveryFault) {
    arm_fault({TPM2_CC_GetRandom, 1, injected_rc, FaultMode::instead});
    clear_faults();
    EsysConnection esys("/dev/tpmrm0");
    EXPECT_EQ(get_random(esys.get()), 0u);
}

// A command a fault and a damaging stage are both armed on gets the
// fault's answer as it is: damage is for the TPM's own answers only.
TEST_F(FaultTest, WithDamageArmedOnTheSameCommandTheFaultsAnswerArrivesIntact) {
    const std::vector<std::uint8_t> get_random = {0x80, 0x01, 0, 0, 0, 12, 0, 0, 0x01, 0x7b, 0, 8};
    const std::vector<std::uint8_t> fault_answer = {0x80, 0x01, 0, 0, 0, 10, 0, 0, 0x01, 0x01};  // TPM_RC_FAILURE
    for (FaultMode mode : {FaultMode::instead, FaultMode::after}) {
        for (bool spread : {false, true}) {
            SCOPED_TRACE(std::string(mode == FaultMode::instead ? "instead" : "after") +
                         (spread ? ", spread damage" : ", a mutation"));
            RawDevice dev("/dev/tpm0");
            clear_wire_logs();
            arm_fault({TPM2_CC_GetRandom, 1, injected_rc, mode});
            if (spread) {
                arm_spread_damage(100, 5);
            } else {
                arm_mutation(TPM2_CC_GetRandom, 5, MutationKind::flip, 1);
            }
            EXPECT_EQ(dev.transact(get_random), fault_answer);
            const WireRecord r = wire_log(Node::tpm0).back();
            EXPECT_EQ(r.mutation, "");
            EXPECT_EQ(r.fault, mode == FaultMode::instead ? "instead" : "after");
            // The fault supplied the answer, so the damage may still be armed; left in place it
            // would carry over into the next round.
            clear_mutations();
            clear_spread_damage();
        }
    }
}

TEST_F(FaultTest, MalformedFaultIsRefused) {
    // The count of the command to hit starts at 1, so 0 names no command and arming it throws.
    EXPECT_THROW(arm_fault({TPM2_CC_GetRandom, 0, injected_rc, FaultMode::instead}), std::runtime_error);
}

}  // namespace
}  // namespace tavek::swtpm::test
