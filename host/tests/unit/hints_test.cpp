// SPDX-License-Identifier: Apache-2.0
// Which hint a failed plug-in call gets, from the reasons the plug-in
// really gives (texts taken from the diagnostic plug-in on the software TPM).
#include <gtest/gtest.h>

#include <string>

#include "hints.hpp"
#include "plugin.hpp"

namespace tavek::host {
namespace {

struct HintCase {
    const char* cause;
    const char* function;
    const char* reason;
    const char* hint_part;  // nullptr: no hint
};

class HintFor : public testing::TestWithParam<HintCase> {};

TEST_P(HintFor, PicksTheHintOfTheCause) {
    const HintCase& c = GetParam();
    const auto hint = hint_for({c.function, c.reason});
    if (c.hint_part == nullptr) {
        EXPECT_FALSE(hint) << *hint;
        return;
    }
    ASSERT_TRUE(hint) << c.reason;
    EXPECT_NE(hint->find(c.hint_part), std::string::npos) << *hint;
}

INSTANTIATE_TEST_SUITE_P(
    RealReasons, HintFor,
    testing::Values(
        HintCase{"owner_password", "tavek_tpm_seal",
                 "ERROR tavek_tpm_plugin: tavek_tpm_seal: TPM2_CreatePrimary: authorization failure without DA "
                 "implications (associated with session number 1)",
                 "ownerAuthSet"},
        HintCase{"lockout", "tavek_tpm_seal",
                 "ERROR tavek_tpm_plugin: tavek_tpm_seal: TPM2_Create (seal): authorizations for objects subject to "
                 "DA protection are not allowed at this time because the TPM is in DA lockout mode",
                 "tpm2_dictionarylockout --clear-lockout"},
        HintCase{"foreign_sealed", "tavek_tpm_unseal",
                 "ERROR tavek_tpm_plugin: tavek_tpm_unseal: TPM2_Load (wrong TPM?): integrity check failed "
                 "(associated with parameter number 1)",
                 "made on another TPM"},
        HintCase{"foreign_signer", "tavek_tpm_signer_sign",
                 "ERROR tavek_tpm_plugin: tavek_tpm_signer_sign: TPM2_Load (signer, wrong TPM?): integrity check "
                 "failed (associated with parameter number 1)",
                 "made on another TPM"},
        HintCase{"secret_too_large", "tavek_tpm_seal",
                 "ERROR tavek_tpm_plugin: tavek_tpm_seal: TPM2_Create (seal): structure is the wrong size "
                 "(associated with parameter number 1)",
                 "at most 128 bytes"},
        HintCase{"secret_empty", "tavek_tpm_seal",
                 "ERROR tavek_tpm_plugin: tavek_tpm_seal: TPM2_Create (seal): inconsistent attributes (associated "
                 "with parameter number 2)",
                 "empty secret"},
        HintCase{"ek_cert_missing", "tavek_tpm_ek_certificate",
                 "ERROR tavek_tpm_plugin: tavek_tpm_ek_certificate: EK cert NV index not accessible (not "
                 "provisioned?): the handle is not correct for the use (associated with handle number 1)",
                 "0x01C00002"},
        HintCase{"failure_mode", "tavek_tpm_seal",
                 "ERROR tavek_tpm_plugin: tavek_tpm_seal: TPM2_CreatePrimary: commands not being accepted because of "
                 "a TPM failure",
                 "failure mode"},
        HintCase{"self_test", "tavek_tpm_seal",
                 "ERROR tavek_tpm_plugin: tavek_tpm_seal: TPM2_CreatePrimary: TPM is performing self-tests",
                 "self-test"},
        // A truncated blob is not foreign, and a cut EK area is not a missing one.
        HintCase{"truncated_blob", "tavek_tpm_unseal",
                 "ERROR tavek_tpm_plugin: tavek_tpm_unseal: sealed blob truncated", nullptr},
        HintCase{"ek_area_empty", "tavek_tpm_ek_certificate",
                 "ERROR tavek_tpm_plugin: tavek_tpm_ek_certificate: EK certificate NV area is empty", nullptr},
        HintCase{"size_elsewhere", "tavek_tpm_signer_sign",
                 "ERROR tavek_tpm_plugin: tavek_tpm_signer_sign: TPM2_Sign (signer): structure is the wrong size",
                 nullptr},
        HintCase{"no_reason", "tavek_tpm_quote", "", nullptr}),
    [](const testing::TestParamInfo<HintCase>& param_info) { return std::string(param_info.param.cause); });

TEST(PluginEvent, FormatAndMessage) {
    EXPECT_TRUE(is_plugin_event("ERROR tavek_tpm_plugin: tavek_tpm_unseal: sealed blob too short"));
    EXPECT_TRUE(is_plugin_event("DEBUG tavek_tpm_plugin::backend::imp: tavek-tpm-plugin: no usable TPM (x)"));
    EXPECT_FALSE(is_plugin_event("WARNING:esys:src/tss2-esys/api/Esys_Create.c:398:Esys_Create_Finish() x"));
    EXPECT_FALSE(is_plugin_event("ERROR other_library: something"));
    EXPECT_EQ(event_message("ERROR tavek_tpm_plugin: tavek_tpm_unseal: sealed blob too short"),
              "tavek_tpm_unseal: sealed blob too short");
}

}  // namespace
}  // namespace tavek::host
