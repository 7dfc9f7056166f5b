// SPDX-License-Identifier: Apache-2.0
// On a TPM whose owner authorization is not empty the storage primary
// cannot be made, so sealing and unsealing fail at TPM2_CreatePrimary; the
// probe sends no command and still finds the TPM usable. Run with the
// harness option --owner-auth.
#include <gtest/gtest.h>
#include <tss2/tss2_tpm2_types.h>

#include <cstdlib>
#include <string>

#include "backend/rc_text.hpp"
#include "e2e_checks.hpp"
#include "tpm_fixture.hpp"

namespace tavek::testing {
namespace {

class OwnerAuthTest : public TpmTest {
protected:
    void SetUp() override {
        TpmTest::SetUp();
        if (std::getenv("TAVEK_TPM_OWNER_AUTH") == nullptr) {
            GTEST_SKIP() << "needs a TPM with an owner authorization (harness --owner-auth)";
        }
    }
};

TEST_F(OwnerAuthTest, ProbeStillFindsTheTpm) {
    CaptureSink sink;
    EXPECT_EQ(tavek_tpm_available(), 1);
    EXPECT_TRUE(sink.take().empty());
}

TEST_F(OwnerAuthTest, SealAndUnsealFailAtTheStoragePrimary) {
    Bytes blob = foreign_blob("sealed.blob");  // any blob that decodes will do
    if (blob.empty()) {
        GTEST_SKIP() << "no foreign blobs (fixture foreign_blobs did not run)";
    }
    struct Case {
        const char* function = nullptr;
        Call call;
    };
    for (const Case& c : {Case{"tavek_tpm_seal", seal(bytes_of("owner"))}, Case{"tavek_tpm_unseal", unseal(blob)}}) {
        SCOPED_TRACE(c.function);
        EXPECT_EQ(c.call.status, -1);
        EXPECT_TRUE(c.call.bytes.empty());
        const std::string prefix = std::string(c.function) + ": TPM2_CreatePrimary: ";
        EXPECT_EQ(c.call.error().substr(0, prefix.size()), prefix);
    }
}

// The cause after the label is the TPM's own answer to TPM2_CreatePrimary.
TEST_F(OwnerAuthTest, TheCauseIsTheTpmsAnswer) {
    TAVEK_NEED_HARNESS();
    const Call call = seal(bytes_of("owner"));
    const auto wire = commands();
    const auto primaries = all_named(wire, "CreatePrimary");
    ASSERT_EQ(primaries.size(), 1u);
    EXPECT_NE(primaries[0]->response_code, TPM2_RC_SUCCESS);
    EXPECT_EQ(call.error(), "tavek_tpm_seal: TPM2_CreatePrimary: " + rc_text(primaries[0]->response_code));
    EXPECT_TRUE(all_named(wire, "Create").empty());
}

}  // namespace
}  // namespace tavek::testing
