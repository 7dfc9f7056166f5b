// SPDX-License-Identifier: Apache-2.0
// The census sees what a client left on the TPM, without a trace in the
// client's wire log.
#include "tavek_swtpm_client.hpp"
#include "tpm_access.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

namespace tavek::swtpm::test {
namespace {

// Opens `node` through ESAPI, makes a primary and a session and closes
// again without flushing either; returns their TPM handles.
std::pair<TPM2_HANDLE, TPM2_HANDLE> leave_primary_and_session(const char* node) {
    TPM2_HANDLE primary_tpm = 0, session_tpm = 0;
    EsysConnection esys(node);
    ESYS_TR primary = create_primary(esys.get());
    TPMT_SYM_DEF symmetric{};
    symmetric.algorithm = TPM2_ALG_NULL;
    ESYS_TR session = ESYS_TR_NONE;
    EXPECT_EQ(Esys_StartAuthSession(esys.get(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                    nullptr, TPM2_SE_HMAC, &symmetric, TPM2_ALG_SHA256, &session),
              0u);
    EXPECT_EQ(Esys_TR_GetTpmHandle(esys.get(), primary, &primary_tpm), 0u);
    EXPECT_EQ(Esys_TR_GetTpmHandle(esys.get(), session, &session_tpm), 0u);
    return {primary_tpm, session_tpm};
}

// /dev/tpm0 is the raw device: nothing stands between the client and the
// TPM, so what a client leaves stays loaded, and the census sees it.
TEST(CensusTest, SeesObjectsAndSessionsAClientLeftBehindOnTpm0) {
    if (!harness_available() || layout() != "both") {
        GTEST_SKIP() << "needs the harness, layout both";
    }
    ASSERT_TRUE(census().empty());
    const auto [primary_tpm, session_tpm] = leave_primary_and_session("/dev/tpm0");
    clear_wire_logs();

    Census c = census();
    EXPECT_EQ(c.transient, std::vector<std::uint32_t>{primary_tpm});
    EXPECT_EQ(c.loaded_sessions, std::vector<std::uint32_t>{session_tpm});
    EXPECT_TRUE(c.saved_sessions.empty());
    EXPECT_TRUE(wire_log(Node::tpm0).empty()) << "the census is not client traffic";

    RawDevice dev("/dev/tpm0");
    EXPECT_EQ(response_code(dev.transact(flush_context_command(primary_tpm))), 0u);
    EXPECT_EQ(response_code(dev.transact(flush_context_command(session_tpm))), 0u);
    EXPECT_TRUE(census().empty());
}

// A session saved (as 'tpm2_startauthsession -S' keeps one) is no longer
// loaded but still takes a slot: the TPM lists it with the HMAC type when
// asked from 0x03000000, and the census and flush_all see it, of either kind.
TEST(CensusTest, SeesSavedSessionsOfEitherKind) {
    if (!harness_available() || layout() != "both") {
        GTEST_SKIP() << "needs the harness, layout both";
    }
    ASSERT_TRUE(census().empty());
    std::vector<std::uint32_t> saved;
    {
        EsysConnection esys("/dev/tpm0");
        for (TPM2_SE type : {TPM2_SE_HMAC, TPM2_SE_POLICY}) {
            TPMT_SYM_DEF symmetric{};
            symmetric.algorithm = TPM2_ALG_NULL;
            ESYS_TR session = ESYS_TR_NONE;
            ASSERT_EQ(Esys_StartAuthSession(esys.get(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                            ESYS_TR_NONE, nullptr, type, &symmetric, TPM2_ALG_SHA256, &session),
                      0u);
            TPM2_HANDLE handle = 0;
            ASSERT_EQ(Esys_TR_GetTpmHandle(esys.get(), session, &handle), 0u);
            saved.push_back(TPM2_HMAC_SESSION_FIRST | (handle & 0x00ffffff));
            TPMS_CONTEXT* context = nullptr;
            ASSERT_EQ(Esys_ContextSave(esys.get(), session, &context), 0u);
            Esys_Free(context);
        }
    }
    const Census c = census();
    EXPECT_TRUE(c.loaded_sessions.empty());
    EXPECT_EQ(c.saved_sessions, saved);
    EXPECT_EQ(flush_all(), 2u);
    EXPECT_TRUE(census().empty());
}

// /dev/tpmrm0 acts as the kernel's resource manager does: closing the
// file flushes every object and session made through it and not flushed.
TEST(CensusTest, Tpmrm0FlushesWhatAClosedFileLeft) {
    if (!harness_available() || layout() != "both") {
        GTEST_SKIP() << "needs the harness, layout both";
    }
    ASSERT_TRUE(census().empty());
    (void)leave_primary_and_session("/dev/tpmrm0");
    EXPECT_TRUE(census().empty());
}

// Only what the closed file itself made goes: an object another client
// left through /dev/tpm0 stays, and one the file flushed is not flushed
// twice.
TEST(CensusTest, Tpmrm0FlushesOnlyWhatTheClosedFileMade) {
    if (!harness_available() || layout() != "both") {
        GTEST_SKIP() << "needs the harness, layout both";
    }
    ASSERT_TRUE(census().empty());
    const auto [other_primary, other_session] = leave_primary_and_session("/dev/tpm0");
    {
        EsysConnection esys("/dev/tpmrm0");
        ESYS_TR primary = create_primary(esys.get());
        ASSERT_EQ(Esys_FlushContext(esys.get(), primary), 0u);
    }
    Census c = census();
    EXPECT_EQ(c.transient, std::vector<std::uint32_t>{other_primary});
    EXPECT_EQ(c.loaded_sessions, std::vector<std::uint32_t>{other_session});
    flush_all();
}

}  // namespace
}  // namespace tavek::swtpm::test

namespace tavek::swtpm::test {
namespace {

// Without the harness (as in a VM on the kernel's driver) the census goes
// over device:/dev/tpm0 itself. Registered to run inside the harness with
// TAVEK_SWTPM_CTL removed, where /dev/tpm0 is the harness's node.
TEST(KernelCensusTest, WithoutTheHarnessTheCensusAsksTheDeviceItself) {
    if (harness_available() || ::access("/dev/tpm0", F_OK) != 0) {
        GTEST_SKIP() << "for a /dev/tpm0 without the harness's control files";
    }
    const Census before = census();
    TPM2_HANDLE primary_tpm = 0;
    {
        EsysConnection esys("/dev/tpm0");
        ESYS_TR primary = create_primary(esys.get());
        ASSERT_EQ(Esys_TR_GetTpmHandle(esys.get(), primary, &primary_tpm), 0u);
    }
    Census during = census();
    EXPECT_EQ(during.transient.size(), before.transient.size() + 1);
    EXPECT_NE(std::find(during.transient.begin(), during.transient.end(), primary_tpm), during.transient.end());
    RawDevice dev("/dev/tpm0");
    EXPECT_EQ(response_code(dev.transact(flush_context_command(primary_tpm))), 0u);
}

}  // namespace
}  // namespace tavek::swtpm::test
