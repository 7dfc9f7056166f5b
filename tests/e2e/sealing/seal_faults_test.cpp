// SPDX-License-Identifier: Apache-2.0
// How tavek_tpm_seal and tavek_tpm_unseal fail when the TPM fails one of
// their session starts or flushes: a session's failure fails its step under
// that step's label, a failed flush at the end of the work does not count,
// and in every case the close leaves nothing on the TPM. Harness only.
#include <gtest/gtest.h>
#include <tss2/tss2_tpm2_types.h>

#include <ostream>
#include <string>
#include <vector>

#include "backend/rc_text.hpp"
#include "e2e_checks.hpp"
#include "tpm_fixture.hpp"

namespace tavek::testing {
namespace {

const Bytes the_secret = bytes_of("fault secret");

enum class Op { seal, unseal };

// The commands in a successful call, counted per command code: seal flushes
// the primary's session (1), the Create session (2) and the primary (3);
// unseal the primary's session (1), the Load session (2), the Unseal session
// (3), the object (4) and the primary (5).
class SealFaultTest : public TpmTest {
protected:
    static void SetUpTestSuite() { sealed_ = new Call(seal(the_secret)); }
    static void TearDownTestSuite() {
        delete sealed_;
        sealed_ = nullptr;
    }
    void SetUp() override {
        TpmTest::SetUp();
        ASSERT_TRUE(sealed_->ok()) << sealed_->error();
    }
    static Call run(Op op) { return op == Op::seal ? seal(the_secret) : unseal(sealed_->bytes); }

private:
    static Call* sealed_;
};
Call* SealFaultTest::sealed_ = nullptr;

struct FailingStep {
    const char* name;
    Op op;
    std::uint32_t command_code;
    unsigned nth;
    swtpm::FaultMode mode;
    std::uint32_t response_code;
    const char* label;
};

constexpr std::uint32_t handle_error = TPM2_RC_HANDLE | TPM2_RC_1;
constexpr auto after = swtpm::FaultMode::after;
constexpr auto instead = swtpm::FaultMode::instead;

// Session starts are failed `instead` only: with `after` the TPM would hold
// a session whose handle the library never received.
const FailingStep failing_steps[] = {
    {"seal_primary_session_flush_after", Op::seal, TPM2_CC_FlushContext, 1, after, TPM2_RC_FAILURE,
     "TPM2_CreatePrimary: "},
    {"seal_primary_session_flush_instead", Op::seal, TPM2_CC_FlushContext, 1, instead, handle_error,
     "TPM2_CreatePrimary: "},
    {"seal_create_session_flush_after", Op::seal, TPM2_CC_FlushContext, 2, after, TPM2_RC_FAILURE,
     "TPM2_Create (seal): "},
    {"seal_create_session_flush_instead", Op::seal, TPM2_CC_FlushContext, 2, instead, handle_error,
     "TPM2_Create (seal): "},
    {"seal_primary_session_start", Op::seal, TPM2_CC_StartAuthSession, 1, instead, TPM2_RC_FAILURE,
     "TPM2_CreatePrimary: "},
    {"seal_create_session_start", Op::seal, TPM2_CC_StartAuthSession, 2, instead, TPM2_RC_FAILURE,
     "TPM2_Create (seal): "},
    {"seal_create_session_start_handle", Op::seal, TPM2_CC_StartAuthSession, 2, instead, handle_error,
     "TPM2_Create (seal): "},
    {"unseal_primary_session_flush_after", Op::unseal, TPM2_CC_FlushContext, 1, after, TPM2_RC_FAILURE,
     "TPM2_CreatePrimary: "},
    {"unseal_primary_session_flush_instead", Op::unseal, TPM2_CC_FlushContext, 1, instead, handle_error,
     "TPM2_CreatePrimary: "},
    {"unseal_load_session_flush_after", Op::unseal, TPM2_CC_FlushContext, 2, after, TPM2_RC_FAILURE,
     "TPM2_Load (wrong TPM?): "},
    {"unseal_load_session_flush_instead", Op::unseal, TPM2_CC_FlushContext, 2, instead, handle_error,
     "TPM2_Load (wrong TPM?): "},
    {"unseal_unseal_session_flush_after", Op::unseal, TPM2_CC_FlushContext, 3, after, TPM2_RC_FAILURE, "TPM2_Unseal: "},
    {"unseal_unseal_session_flush_instead", Op::unseal, TPM2_CC_FlushContext, 3, instead, handle_error,
     "TPM2_Unseal: "},
    {"unseal_load_session_start", Op::unseal, TPM2_CC_StartAuthSession, 2, instead, TPM2_RC_FAILURE,
     "TPM2_Load (wrong TPM?): "},
    {"unseal_unseal_session_start", Op::unseal, TPM2_CC_StartAuthSession, 3, instead, TPM2_RC_FAILURE, "TPM2_Unseal: "},
};

void PrintTo(const FailingStep& step, std::ostream* out) { *out << step.name; }

class FailingStepTest : public SealFaultTest, public ::testing::WithParamInterface<FailingStep> {};

TEST_P(FailingStepTest, FailsTheCallUnderThatStepsLabelAndReturnsNothing) {
    TAVEK_NEED_HARNESS();
    const FailingStep& step = GetParam();
    swtpm::arm_fault({step.command_code, step.nth, step.response_code, step.mode});
    const Call call = run(step.op);
    EXPECT_EQ(call.status, -1);
    EXPECT_TRUE(call.bytes.empty()) << "a result left the call";
    const std::string function = step.op == Op::seal ? "tavek_tpm_seal: " : "tavek_tpm_unseal: ";
    EXPECT_EQ(call.error(), function + step.label + rc_text(step.response_code));
    // The armed fault did fire, on the command this case means.
    const auto records = commands();
    std::size_t faulted = 0;
    for (const auto& record : records) {
        if (!record.fault.empty()) {
            ++faulted;
            EXPECT_EQ(record.command_code, step.command_code);
        }
    }
    EXPECT_EQ(faulted, 1u);
}

INSTANTIATE_TEST_SUITE_P(Steps, FailingStepTest, ::testing::ValuesIn(failing_steps),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Flushes at the end of the work, after the last command on the object:
// their outcome is ignored, and the flush is never sent again: the TPM may
// have flushed the handle whatever it answered, and may have handed the
// same number to another client since. /dev/tpmrm0 flushes at close what
// the TPM still holds (the fixture checks the TPM is empty).
struct IgnoredFlush {
    const char* name;
    Op op;
    unsigned nth;
    swtpm::FaultMode mode;
};

const IgnoredFlush ignored_flushes[] = {
    {"seal_primary_after", Op::seal, 3, after},     {"seal_primary_instead", Op::seal, 3, instead},
    {"unseal_object_after", Op::unseal, 4, after},  {"unseal_object_instead", Op::unseal, 4, instead},
    {"unseal_primary_after", Op::unseal, 5, after}, {"unseal_primary_instead", Op::unseal, 5, instead},
};

void PrintTo(const IgnoredFlush& flush, std::ostream* out) { *out << flush.name; }

class IgnoredFlushTest : public SealFaultTest, public ::testing::WithParamInterface<IgnoredFlush> {};

TEST_P(IgnoredFlushTest, DoesNotFailTheCallAndIsNotSentAgain) {
    TAVEK_NEED_HARNESS();
    const IgnoredFlush& c = GetParam();
    swtpm::arm_fault({TPM2_CC_FlushContext, c.nth, TPM2_RC_FAILURE, c.mode});
    const Call call = run(c.op);
    ASSERT_TRUE(call.ok()) << call.error();
    EXPECT_TRUE(call.events.empty());

    const auto wire = commands();
    const auto flushes = all_named(wire, "FlushContext");
    const std::size_t normal_flushes = c.op == Op::seal ? 3 : 5;
    ASSERT_EQ(flushes.size(), normal_flushes) << "the failed flush is not sent again";
    EXPECT_EQ(flushes[c.nth - 1]->fault, c.mode == after ? "after" : "instead");

    swtpm::clear_faults();
    if (c.op == Op::seal) {
        const Call unsealed = unseal(call.bytes);
        ASSERT_TRUE(unsealed.ok()) << unsealed.error();
        EXPECT_EQ(unsealed.bytes, the_secret);
    } else {
        EXPECT_EQ(call.bytes, the_secret);
    }
}

INSTANTIATE_TEST_SUITE_P(EndOfWork, IgnoredFlushTest, ::testing::ValuesIn(ignored_flushes),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace tavek::testing
