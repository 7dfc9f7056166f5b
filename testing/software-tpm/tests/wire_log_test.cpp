// SPDX-License-Identifier: Apache-2.0
// The wire log takes each command apart: handles, sessions, NV_Read
// parameters, response handles.
#include "tavek_swtpm_client.hpp"
#include "tpm_access.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace tavek::swtpm::test {
namespace {

// Sends known commands to a node and checks that the log records describe them field by field. The
// fixture empties the logs first; a test then drives a node through ESAPI or the bare file,
// fetches that node's log and compares it with the handles, attributes and sizes it knows from the
// client side. Logs are fetched and cleared per node, so a test has to ask for the node it used.
// Records are mostly picked by command code, because a log can also hold the commands that
// prepared the one under test.
class WireLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!harness_available() || layout() != "both") {
            GTEST_SKIP() << "needs the harness, layout both";
        }
        clear_wire_logs();
    }

    static const WireRecord& only(const std::vector<WireRecord>& log, std::uint32_t code) {
        auto n = std::count_if(log.begin(), log.end(), [&](const WireRecord& r) { return r.command_code == code; });
        // Neither none nor several will do, since the checks could then look at the wrong record.
        // GoogleTest reports the exception as a failure of the test.
        if (n != 1) {
            throw std::runtime_error("expected exactly one record of " + std::to_string(code));
        }
        // The reference points into the caller's vector, so the log has to be kept in a variable;
        // with a temporary it would dangle.
        return *std::find_if(log.begin(), log.end(), [&](const WireRecord& r) { return r.command_code == code; });
    }
};

TEST_F(WireLogTest, SessionStartPrimaryAndFlushAreTakenApart) {
    EsysConnection esys("/dev/tpmrm0");
    TPMT_SYM_DEF symmetric{};
    symmetric.algorithm = TPM2_ALG_AES;
    // The decrypt and encrypt attributes set below need a cipher agreed when the session starts.
    symmetric.keyBits.aes = 128;
    symmetric.mode.aes = TPM2_ALG_CFB;
    ESYS_TR session = ESYS_TR_NONE;
    ASSERT_EQ(Esys_StartAuthSession(esys.get(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                    nullptr, TPM2_SE_HMAC, &symmetric, TPM2_ALG_SHA256, &session),
              0u);
    // Without CONTINUESESSION the TPM would end the session after CreatePrimary, and the later
    // flush of it would fail.
    const TPMA_SESSION attributes = TPMA_SESSION_DECRYPT | TPMA_SESSION_ENCRYPT | TPMA_SESSION_CONTINUESESSION;
    ASSERT_EQ(Esys_TRSess_SetAttributes(esys.get(), session, attributes, 0xff), 0u);
    // Drops the session start, so that the log holds just what follows.
    clear_wire_logs();

    TPM2B_SENSITIVE_CREATE sensitive{};
    const TPM2B_PUBLIC in_public = storage_key_template();
    TPM2B_DATA outside{};
    TPML_PCR_SELECTION pcrs{};
    ESYS_TR primary = ESYS_TR_NONE;
    ASSERT_EQ(Esys_CreatePrimary(esys.get(), ESYS_TR_RH_OWNER, session, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive,
                                 &in_public, &outside, &pcrs, &primary, nullptr, nullptr, nullptr, nullptr),
              0u);
    TPM2_HANDLE primary_tpm = 0, session_tpm = 0;
    // The TPM handles have to be fetched before the flushes, which invalidate the ESYS_TR values.
    ASSERT_EQ(Esys_TR_GetTpmHandle(esys.get(), primary, &primary_tpm), 0u);
    ASSERT_EQ(Esys_TR_GetTpmHandle(esys.get(), session, &session_tpm), 0u);
    ASSERT_EQ(Esys_FlushContext(esys.get(), primary), 0u);
    ASSERT_EQ(Esys_FlushContext(esys.get(), session), 0u);

    auto log = wire_log(Node::tpmrm0);
    const WireRecord& create = only(log, TPM2_CC_CreatePrimary);
    EXPECT_EQ(create.name, "CreatePrimary");
    EXPECT_EQ(create.handles, std::vector<std::uint32_t>{TPM2_RH_OWNER});
    ASSERT_EQ(create.sessions.size(), 1u);
    EXPECT_EQ(create.sessions[0].handle, session_tpm);
    EXPECT_EQ(create.sessions[0].attributes, attributes);
    EXPECT_EQ(create.response_code, 0u);
    EXPECT_EQ(create.response_handle, primary_tpm);
    EXPECT_LE(create.arrived_ns, create.ready_ns);

    // Two flushes carry the same command code, so only() would throw here. The last record is the
    // flush of the session.
    const WireRecord& flush = log.back();
    EXPECT_EQ(flush.command_code, TPM2_CC_FlushContext);
    EXPECT_TRUE(flush.handles.empty()) << "FlushContext carries its handle as a parameter";
    EXPECT_TRUE(flush.sessions.empty());
    EXPECT_FALSE(flush.response_handle);
    for (size_t i = 1; i < log.size(); ++i) {
        EXPECT_LT(log[i - 1].seq, log[i].seq);
    }
}

TEST_F(WireLogTest, NvReadShowsItsSizeAndOffset) {
    const char* ek_index = std::getenv("TAVEK_TPM_EK_NV_INDEX");
    // The read below takes 100 bytes from offset 3, hence 103. Base 0 lets the index be given in
    // hex or decimal.
    if (!std::getenv("TAVEK_TPM_EK_NV") || std::getenv("TAVEK_TPM_OWNER_AUTH") || ek_nv_contents().size() < 103 ||
        (ek_index && std::strtoul(ek_index, nullptr, 0) != 0x01C0000A)) {
        GTEST_SKIP() << "needs an EK NV index of 103 bytes or more, readable with the empty owner authorization";
    }
    EsysConnection esys("/dev/tpm0");
    ESYS_TR index = ESYS_TR_NONE;
    ASSERT_EQ(Esys_TR_FromTPMPublic(esys.get(), 0x01C0000A, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &index), 0u);
    TPM2B_NV_PUBLIC* pub = nullptr;
    ASSERT_EQ(Esys_NV_ReadPublic(esys.get(), index, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &pub, nullptr), 0u);
    // The index attributes decide who authorizes the read: the owner if OWNERREAD is set,
    // otherwise the index itself.
    const bool by_owner = (pub->nvPublic.attributes & TPMA_NV_OWNERREAD) != 0;
    free(pub);
    TPM2B_MAX_NV_BUFFER* data = nullptr;
    ASSERT_EQ(Esys_NV_Read(esys.get(), by_owner ? ESYS_TR_RH_OWNER : index, index, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                           ESYS_TR_NONE, 100, 3, &data),
              0u);
    free(data);
    const auto log = wire_log(Node::tpm0);
    const WireRecord& read = only(log, TPM2_CC_NV_Read);
    // The authorizing handle comes first, then the index to read, so an index that authorizes
    // itself appears twice.
    EXPECT_EQ(read.handles, (std::vector<std::uint32_t>{by_owner ? TPM2_RH_OWNER : 0x01C0000Au, 0x01C0000A}));
    ASSERT_EQ(read.sessions.size(), 1u);
    EXPECT_EQ(read.sessions[0].handle, TPM2_RH_PW);
    EXPECT_EQ(read.nv_size, 100);
    EXPECT_EQ(read.nv_offset, 3);
    // 121 bytes. The authorization area of a password session is 5: an empty nonce (2), attributes
    // (1) and an empty HMAC (2).
    EXPECT_EQ(read.response_size, 10u + 4u + 2u + 100u + 5u) << "header, parameterSize, TPM2B, auth area";
}

TEST_F(WireLogTest, ClearingOneNodeLeavesTheOther) {
    // Each temporary closes its node at the end of the statement, and the bare file sends one
    // command, so one record per node is expected.
    RawDevice(std::string("/dev/tpmrm0")).transact(get_random_command(1));
    RawDevice(std::string("/dev/tpm0")).transact(get_random_command(1));
    clear_wire_log(Node::tpm0);
    EXPECT_EQ(wire_log(Node::tpmrm0).size(), 1u);
    EXPECT_TRUE(wire_log(Node::tpm0).empty());
}

}  // namespace
}  // namespace tavek::swtpm::test
