// SPDX-License-Identifier: Apache-2.0
// What the attestation calls send to the TPM, as the harness's wire log
// shows it, and how they fail when a session flush fails. Harness only.
#include <gtest/gtest.h>
#include <tss2/tss2_tpm2_types.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "ak_fixture.hpp"
#include "backend/rc_text.hpp"
#include "e2e_checks.hpp"
#include "tpm_fixture.hpp"

namespace tavek::testing {
namespace {

using Names = std::vector<std::string>;

class AttestationWireTest : public AkSuiteTest {
protected:
    static Call quote_with_suite_ak() { return quote(ak_blob(), bytes_of("wire nonce")); }
};

// Every authorized command runs in a fresh session of its own, unsalted,
// with parameter encryption both ways. Returns how many were authorized.
std::size_t expect_unsalted_sessions(const std::vector<swtpm::WireRecord>& records) {
    return expect_session_per_command(records, [](const std::string&) {
        // decrypt and encrypt from the plug-in, continueSession from ESAPI
        // (the session stays until the plug-in flushes it).
        return SessionExpectation{TPMA_SESSION_DECRYPT | TPMA_SESSION_ENCRYPT | TPMA_SESSION_CONTINUESESSION,
                                  TPM2_RH_NULL};
    });
}

const swtpm::WireRecord* find(const std::vector<swtpm::WireRecord>& records, const std::string& name) {
    for (const auto& record : records) {
        if (record.name == name) {
            return &record;
        }
    }
    return nullptr;
}

TEST_F(AttestationWireTest, AkCreateSendsPrimaryThenCreateEachInItsOwnSession) {
    TAVEK_NEED_HARNESS();
    Call call = ak_create();
    ASSERT_TRUE(call.ok()) << call.error();
    const auto records = commands();
    EXPECT_EQ(command_names(), (Names{"StartAuthSession", "CreatePrimary", "FlushContext", "StartAuthSession", "Create",
                                      "FlushContext", "FlushContext"}));
    EXPECT_EQ(expect_unsalted_sessions(records), 2u);
    const auto* primary = find(records, "CreatePrimary");
    const auto* create = find(records, "Create");
    ASSERT_TRUE(primary && create);
    EXPECT_EQ(primary->handles, std::vector<std::uint32_t>{TPM2_RH_OWNER});
    ASSERT_TRUE(primary->response_handle);
    EXPECT_EQ(create->handles, std::vector<std::uint32_t>{*primary->response_handle});
}

TEST_F(AttestationWireTest, QuoteLoadsReadsBackAndQuotesEachAuthorizedInItsOwnSession) {
    TAVEK_NEED_HARNESS();
    Call call = quote_with_suite_ak();
    ASSERT_TRUE(call.ok()) << call.error();
    const auto records = commands();
    EXPECT_EQ(command_names(),
              (Names{"StartAuthSession", "CreatePrimary", "FlushContext", "StartAuthSession", "Load", "FlushContext",
                     "ReadPublic", "StartAuthSession", "Quote", "FlushContext", "FlushContext", "FlushContext"}));
    EXPECT_EQ(expect_unsalted_sessions(records), 3u);
    const auto* primary = find(records, "CreatePrimary");
    const auto* load = find(records, "Load");
    const auto* read_public = find(records, "ReadPublic");
    const auto* quote = find(records, "Quote");
    ASSERT_TRUE(primary && load && read_public && quote);
    ASSERT_TRUE(primary->response_handle && load->response_handle);
    EXPECT_EQ(load->handles, std::vector<std::uint32_t>{*primary->response_handle});
    EXPECT_EQ(read_public->handles, std::vector<std::uint32_t>{*load->response_handle});
    EXPECT_TRUE(read_public->sessions.empty());
    EXPECT_EQ(quote->handles, std::vector<std::uint32_t>{*load->response_handle});
}

// The sequence of tavek_tpm_ek_certificate depends on the NV area's size and
// is checked per chunk in ek_certificate_test.cpp.

// A session flush that fails after its command succeeded fails the call
// under that command's label. With `after` the TPM has dropped the session;
// with `instead` it still holds it and the close must flush it (the fixture
// checks that nothing is left either way).
struct FlushCase {
    const char* name;
    Call (*call)();
    unsigned nth_flush;
    std::string error_prefix;
};

struct FlushParam {
    FlushCase flush;
    swtpm::FaultMode mode;
};

void PrintTo(const FlushParam& p, std::ostream* out) {
    *out << p.flush.name << (p.mode == swtpm::FaultMode::after ? " after" : " instead");
}

class SessionFlushFailureTest : public AttestationWireTest, public ::testing::WithParamInterface<FlushParam> {
public:
    static Call call_quote() { return quote_with_suite_ak(); }
};

TEST_P(SessionFlushFailureTest, FailsUnderTheCommandsLabel) {
    TAVEK_NEED_HARNESS();
    const FlushParam& p = GetParam();
    swtpm::arm_fault({TPM2_CC_FlushContext, p.flush.nth_flush, TPM2_RC_FAILURE, p.mode});
    Call call = p.flush.call();
    EXPECT_EQ(call.status, -1);
    EXPECT_TRUE(call.bytes.empty());
    EXPECT_EQ(call.error(), p.flush.error_prefix + rc_text(TPM2_RC_FAILURE));
}

const FlushCase flush_cases[] = {
    {"ak_create_after_Create", [] { return ak_create(); }, 2, "tavek_tpm_ak_create: TPM2_Create (ak): "},
    {"quote_after_CreatePrimary", SessionFlushFailureTest::call_quote, 1, "tavek_tpm_quote: TPM2_CreatePrimary: "},
    {"quote_after_Load", SessionFlushFailureTest::call_quote, 2, "tavek_tpm_quote: TPM2_Load (ak, wrong TPM?): "},
    {"quote_after_Quote", SessionFlushFailureTest::call_quote, 3, "tavek_tpm_quote: TPM2_Quote: "},
    {"ek_certificate_after_NV_Read", [] { return ek_certificate(); }, 1,
     "tavek_tpm_ek_certificate: NV read at offset 0: "},
};

std::vector<FlushParam> flush_params() {
    std::vector<FlushParam> params;
    for (const FlushCase& c : flush_cases) {
        params.push_back({c, swtpm::FaultMode::after});
        params.push_back({c, swtpm::FaultMode::instead});
    }
    return params;
}

INSTANTIATE_TEST_SUITE_P(Flushes, SessionFlushFailureTest, ::testing::ValuesIn(flush_params()),
                         [](const auto& param_info) {
                             return std::string(param_info.param.flush.name) +
                                    (param_info.param.mode == swtpm::FaultMode::after ? "_after" : "_instead");
                         });

// The flushes of the loaded key and of the primary at the end do not count:
// the call succeeds, and the close flushes what the TPM still holds.
TEST_F(AttestationWireTest, FailedFinalFlushesAreIgnored) {
    TAVEK_NEED_HARNESS();
    struct Case {
        const char* name;
        std::function<Call()> call;
        unsigned nth_flush;
    };
    const Case cases[] = {
        {"ak_create primary", [] { return ak_create(); }, 3},
        {"quote ak", [] { return quote_with_suite_ak(); }, 4},
        {"quote primary", [] { return quote_with_suite_ak(); }, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        swtpm::clear_faults();
        swtpm::arm_fault({TPM2_CC_FlushContext, c.nth_flush, TPM2_RC_FAILURE, swtpm::FaultMode::instead});
        Call call = c.call();
        EXPECT_TRUE(call.ok()) << call.error();
        EXPECT_TRUE(swtpm::census().empty()) << "the close did not flush what the failed flush left";
    }
}

}  // namespace
}  // namespace tavek::testing
