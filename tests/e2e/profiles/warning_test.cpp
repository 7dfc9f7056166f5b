// SPDX-License-Identifier: Apache-2.0
// Warnings and states of real TPMs, each answered by the harness in the
// TPM's place: the commands sent again (TPM_RC_RETRY and TESTING by the
// kernel's driver, for up to 2.54 s, and then, like YIELDED, by ESAPI) end
// in success when the TPM gives in, and in the warning's text when it never
// does; the others (NV_RATE, LOCKOUT, failure mode) end in one failure with
// the step's label and the TPM's text. Either way the plug-in adds no retry
// of its own, and nothing is left on the TPM.
#include <gtest/gtest.h>
#include <tss2/tss2_tpm2_types.h>

#include <functional>
#include <string>
#include <vector>

#include "backend/rc_text.hpp"
#include "tpm_fixture.hpp"

namespace tavek::testing {
namespace {

struct WarningCase {
    const char* name;
    const char* warnings;  // armed just before the call
    std::function<Call()> call;
    const char* command;   // the command the warnings answer
    unsigned answered;     // how often they answer it in the TPM's place
    unsigned reaches_tpm;  // how often the call then gets it to the TPM
    unsigned submitted;    // how often the client's stack sent it
    std::string error;     // "" if the call succeeds, else its one event text
};

class WarningTest : public TpmTest {
public:
    static const Bytes& sealed() {
        static const Bytes blob = seal(bytes_of("warned secret")).bytes;
        return blob;
    }
};

// ESAPI gives a command five submissions in all; a plug-in that retried on
// its own would show more. The driver sends each of them eight times.
constexpr unsigned esapi_submissions = 5;
constexpr unsigned driver_sends = 8;

std::vector<WarningCase> cases() {
    const auto seal_call = [] { return seal(bytes_of("warned")); };
    return {
        {"retry_twice", "CreatePrimary:retry:2", seal_call, "CreatePrimary", 2, 1, 1, ""},
        {"yielded_twice", "Create:yielded:2", [] { return signer_create(); }, "Create", 2, 1, 3, ""},
        // Two sessions: the first is warned four times, then both start.
        {"testing_after_boot", "StartAuthSession:testing:4", [] { return ak_create(); }, "StartAuthSession", 4, 2, 2,
         ""},
        {"testing_on_nv_read", "NV_Read:testing:1", [] { return ek_certificate(); }, "NV_Read", 1, 1, 1, ""},
        {"retry_on_unseal", "Unseal:retry:1", [] { return unseal(WarningTest::sealed()); }, "Unseal", 1, 1, 1, ""},
        {"retry_for_good", "CreatePrimary:retry:0", seal_call, "CreatePrimary", esapi_submissions * driver_sends, 0,
         esapi_submissions, "tavek_tpm_seal: TPM2_CreatePrimary: " + rc_text(TPM2_RC_RETRY)},
        {"testing_for_good", "NV_Read:testing:0", [] { return ek_certificate(); }, "NV_Read",
         esapi_submissions * driver_sends, 0, esapi_submissions,
         "tavek_tpm_ek_certificate: NV read at offset 0: " + rc_text(TPM2_RC_TESTING)},
        {"nv_rate", "NV_Read:nv_rate:1", [] { return ek_certificate(); }, "NV_Read", 1, 0, 1,
         "tavek_tpm_ek_certificate: NV read at offset 0: " + rc_text(TPM2_RC_NV_RATE)},
        {"lockout_on_unseal", "Unseal:lockout:1", [] { return unseal(WarningTest::sealed()); }, "Unseal", 1, 0, 1,
         "tavek_tpm_unseal: TPM2_Unseal: " + rc_text(TPM2_RC_LOCKOUT)},
        {"lockout_on_primary", "CreatePrimary:lockout:1", [] { return signer_create(); }, "CreatePrimary", 1, 0, 1,
         "tavek_tpm_signer_create: TPM2_CreatePrimary: " + rc_text(TPM2_RC_LOCKOUT)},
        {"failure_mode", "*:failure:0", seal_call, "StartAuthSession", 1, 0, 1,
         "tavek_tpm_seal: TPM2_CreatePrimary: " + rc_text(TPM2_RC_FAILURE)},
    };
}

TEST_F(WarningTest, EachEndsInSuccessOrOneTextAndLeavesNothing) {
    TAVEK_NEED_HARNESS();
    ASSERT_FALSE(sealed().empty());
    for (const WarningCase& c : cases()) {
        SCOPED_TRACE(c.name);
        swtpm::clear_wire_logs();
        swtpm::arm_warnings(c.warnings);
        Call call = c.call();
        swtpm::clear_warnings();

        if (c.error.empty()) {
            EXPECT_TRUE(call.ok()) << call.error();
            EXPECT_FALSE(call.bytes.empty());
            EXPECT_TRUE(call.events.empty());
        } else {
            EXPECT_EQ(call.status, -1);
            EXPECT_TRUE(call.bytes.empty());
            EXPECT_EQ(call.error(), c.error);
        }

        // Each send the driver made again was answered by a warning; the
        // last one too when the line shows the warning.
        unsigned warned = 0, sent = 0, submitted = 0;
        for (const auto& record : swtpm::wire_log(swtpm::Node::tpmrm0)) {
            if (record.name != c.command) {
                continue;
            }
            ++submitted;
            sent += 1 + record.retries;
            warned += record.retries + (record.profile == "warn" ? 1 : 0);
        }
        EXPECT_EQ(warned, c.answered);
        EXPECT_EQ(sent, c.answered + c.reaches_tpm);
        EXPECT_EQ(submitted, c.submitted) << "sent again on top of ESAPI";
        EXPECT_TRUE(swtpm::census().empty()) << "the call left handles on the TPM";
    }
}

}  // namespace
}  // namespace tavek::testing
