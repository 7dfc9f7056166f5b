// SPDX-License-Identifier: Apache-2.0
// Actions the daemon carries out itself: lifting a dictionary-attack lockout
// and flushing everything a client left behind.
#include "tavek_swtpm_client.hpp"
#include "tpm_access.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace tavek::swtpm::test {
namespace {

// Drives the TPM commands the daemon issues by itself against a live TPM and checks their effect
// from a client's side. One test leaves objects and a session loaded and counts what a flush
// removes. The other pushes the TPM into lockout with wrong passwords and shows that the reset
// makes the same loaded parent usable again over the still open connection. The flush test
// compares exact counts, so it needs a TPM with nothing loaded when it starts.
class ActionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!harness_available() || layout() != "both") {
            GTEST_SKIP() << "needs the harness, layout both";
        }
    }
};

TEST_F(ActionTest, FlushAllEmptiesTheTpm) {
    {
        // The inner scope closes this connection before the census. No flush is sent, and on the
        // raw node both primaries and the session therefore stay loaded.
        EsysConnection esys("/dev/tpm0");
        create_primary(esys.get());
        create_primary(esys.get());
        TPMT_SYM_DEF symmetric{};
        symmetric.algorithm = TPM2_ALG_NULL;
        ESYS_TR session = ESYS_TR_NONE;
        ASSERT_EQ(Esys_StartAuthSession(esys.get(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                        ESYS_TR_NONE, nullptr, TPM2_SE_POLICY, &symmetric, TPM2_ALG_SHA256, &session),
                  0u);
    }
    Census before = census();
    EXPECT_EQ(before.transient.size(), 2u);
    EXPECT_EQ(before.loaded_sessions.size(), 1u);
    clear_wire_logs();
    // Two transient objects and one session make 3. The second call below must return 0 rather
    // than fail, since an empty TPM is a valid state to flush.
    EXPECT_EQ(flush_all(), 3u);
    EXPECT_TRUE(census().empty());
    EXPECT_TRUE(wire_log(Node::tpm0).empty()) << "the daemon's own commands are not client traffic";
    EXPECT_EQ(flush_all(), 0u);
}

// A DA-protected parent with a password; TPM2_Create under it with a wrong
// password counts as an authorization failure until the TPM locks out.
TEST_F(ActionTest, LockoutResetLetsADaProtectedObjectBeUsedAgain) {
    EsysConnection esys("/dev/tpm0");
    ESYS_CONTEXT* ctx = esys.get();
    TPM2B_SENSITIVE_CREATE sensitive{};
    const char right[] = "right";
    // sizeof counts the terminating NUL, so 6 - 1 = 5 bytes are stored, the same length strlen
    // gives for this password in create_child.
    sensitive.sensitive.userAuth.size = sizeof right - 1;
    std::memcpy(sensitive.sensitive.userAuth.buffer, right, sizeof right - 1);
    const TPM2B_PUBLIC in_public = storage_key_template();
    TPM2B_DATA outside{};
    TPML_PCR_SELECTION pcrs{};
    ESYS_TR parent = ESYS_TR_NONE;
    ASSERT_EQ(Esys_CreatePrimary(ctx, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive,
                                 &in_public, &outside, &pcrs, &parent, nullptr, nullptr, nullptr, nullptr),
              0u);

    auto create_child = [&](const char* password) {
        TPM2B_AUTH auth{};
        auth.size = static_cast<std::uint16_t>(std::strlen(password));
        std::memcpy(auth.buffer, password, auth.size);
        // This changes only the value ESAPI sends for the parent, not the password the TPM holds,
        // so each call can switch between right and wrong.
        Esys_TR_SetAuth(ctx, parent, &auth);
        TPM2B_SENSITIVE_CREATE data{};
        data.sensitive.data.size = 4;
        TPM2B_PUBLIC sealed{};
        sealed.publicArea.type = TPM2_ALG_KEYEDHASH;
        sealed.publicArea.nameAlg = TPM2_ALG_SHA256;
        sealed.publicArea.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_USERWITHAUTH;
        sealed.publicArea.parameters.keyedHashDetail.scheme.scheme = TPM2_ALG_NULL;
        TPM2B_PRIVATE* out_private = nullptr;
        TPM2B_PUBLIC* out_public = nullptr;
        TSS2_RC rc = Esys_Create(ctx, parent, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &data, &sealed, &outside,
                                 &pcrs, &out_private, &out_public, nullptr, nullptr, nullptr);
        free(out_private);
        free(out_public);
        return rc;
    };

    TSS2_RC rc = 0;
    for (int tries = 0; tries < 100 && rc != TPM2_RC_LOCKOUT; ++tries) {
        rc = create_child("wrong");
    }
    ASSERT_EQ(rc, TPM2_RC_LOCKOUT) << "the TPM never locked out";
    // The right password failing here ties the success further down to the reset and not to the
    // change of password.
    EXPECT_EQ(create_child(right), TPM2_RC_LOCKOUT) << "locked out even with the right password";
    reset_lockout();
    EXPECT_EQ(create_child(right), 0u);
    EXPECT_EQ(Esys_FlushContext(ctx, parent), 0u);
}

}  // namespace
}  // namespace tavek::swtpm::test
