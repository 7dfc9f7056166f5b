// The census sees what a client left on the TPM, without a trace in the
// client's wire log.
#include "tavek_swtpm_client.h"
#include "tpm_access.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

namespace tavek::swtpm::test {
namespace {

TEST(CensusTest, SeesObjectsAndSessionsAClientLeftBehind) {
    if (!harness_available() || layout() != "both") GTEST_SKIP() << "needs the harness, layout both";
    ASSERT_TRUE(census().empty());
    TPM2_HANDLE primary_tpm = 0, session_tpm = 0;
    {
        EsysConnection esys("/dev/tpmrm0");
        ESYS_TR primary = create_primary(esys.get());
        TPMT_SYM_DEF symmetric{};
        symmetric.algorithm = TPM2_ALG_NULL;
        ESYS_TR session = ESYS_TR_NONE;
        ASSERT_EQ(Esys_StartAuthSession(esys.get(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                        ESYS_TR_NONE, nullptr, TPM2_SE_HMAC, &symmetric, TPM2_ALG_SHA256, &session),
                  0u);
        ASSERT_EQ(Esys_TR_GetTpmHandle(esys.get(), primary, &primary_tpm), 0u);
        ASSERT_EQ(Esys_TR_GetTpmHandle(esys.get(), session, &session_tpm), 0u);
    }  // closed without flushing: nothing stands between the client and the TPM
    clear_wire_logs();

    Census c = census();
    EXPECT_EQ(c.transient, std::vector<uint32_t>{primary_tpm});
    EXPECT_EQ(c.loaded_sessions, std::vector<uint32_t>{session_tpm});
    EXPECT_TRUE(c.saved_sessions.empty());
    EXPECT_TRUE(wire_log(Node::tpmrm0).empty()) << "the census is not client traffic";

    RawDevice dev("/dev/tpm0");
    EXPECT_EQ(response_code(dev.transact(flush_context_command(primary_tpm))), 0u);
    EXPECT_EQ(response_code(dev.transact(flush_context_command(session_tpm))), 0u);
    EXPECT_TRUE(census().empty());
}

}  // namespace
}  // namespace tavek::swtpm::test

namespace tavek::swtpm::test {
namespace {

// Without the harness (as in a VM on the kernel's driver) the census goes
// over device:/dev/tpm0 itself. Registered to run inside the harness with
// TAVEK_SWTPM_CTL removed, where /dev/tpm0 is the harness's node.
TEST(KernelCensusTest, WithoutTheHarnessTheCensusAsksTheDeviceItself) {
    if (harness_available() || ::access("/dev/tpm0", F_OK) != 0)
        GTEST_SKIP() << "for a /dev/tpm0 without the harness's control files";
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
