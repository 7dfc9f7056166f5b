// SPDX-License-Identifier: Apache-2.0
#include "backend/rc_text.hpp"
#include "backend/transport/device_tcti.hpp"

#include <gtest/gtest.h>
#include <tss2/tss2_tctildr.h>
#include <tss2/tss2_tpm2_types.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

namespace {

using tavek::rc_structure;
using tavek::rc_text;

constexpr const char* unknown = "response code not recognized";

std::string hex(TSS2_RC rc) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", rc);
    return buf;
}

struct Case {
    TSS2_RC rc;
    const char* text;
};

void expect_texts(std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.rc));
        EXPECT_EQ(rc_text(c.rc), c.text);
    }
}

TEST(RcText, Success) { EXPECT_EQ(rc_text(TSS2_RC_SUCCESS), "success"); }

// The association comes from bits 6 and 8..11; bits 8..11 double as the
// session flag, so session numbers are offset by eight.
TEST(RcText, FormatOneCarriesItsAssociation) {
    expect_texts({
        {TPM2_RC_VALUE + TPM2_RC_P + TPM2_RC_1,
         "value is out of range or is not correct for the context (associated with parameter number 1)"},
        {TPM2_RC_SIZE + TPM2_RC_P + TPM2_RC_F, "structure is the wrong size (associated with parameter number 15)"},
        {TPM2_RC_SCHEME + TPM2_RC_P + TPM2_RC_9,
         "unsupported or incompatible scheme (associated with parameter number 9)"},
        {TPM2_RC_AUTH_FAIL + TPM2_RC_S + TPM2_RC_1,
         "the authorization HMAC check failed and DA counter incremented (associated with session number 1)"},
        {TPM2_RC_BAD_AUTH + TPM2_RC_S,
         "authorization failure without DA implications (associated with session number 0)"},
        {TPM2_RC_POLICY_FAIL + TPM2_RC_S + TPM2_RC_7, "a policy check failed (associated with session number 7)"},
        {TPM2_RC_HANDLE + TPM2_RC_2, "the handle is not correct for the use (associated with handle number 2)"},
        {TPM2_RC_HIERARCHY + TPM2_RC_7,
         "hierarchy is not enabled or is not correct for the use (associated with handle number 7)"},
        {TPM2_RC_ECC_POINT, "point is not on the required curve (associated with handle number 0)"},
    });
}

TEST(RcText, FormatZeroWarningsAndErrors) {
    expect_texts({
        {TPM2_RC_LOCKOUT,
         "authorizations for objects subject to DA protection are not allowed at this time "
         "because the TPM is in DA lockout mode"},
        {TPM2_RC_OBJECT_MEMORY, "out of memory for object contexts"},
        {TPM2_RC_REFERENCE_H0,
         "the 1st handle in the handle area references a transient object or session that is not loaded"},
        {TPM2_RC_REFERENCE_S6, "the 7th authorization session handle references a session that is not loaded"},
        {TPM2_RC_RETRY, "the TPM was not able to start the command"},
        {TPM2_RC_INITIALIZE, "TPM not initialized by TPM2_Startup or already initialized"},
        {TPM2_RC_AUTH_MISSING, "command requires an authorization session for handle and it is not present"},
        {TPM2_RC_NV_DEFINED, "NV index or persistent object already defined"},
        {TPM2_RC_SENSITIVE, "the sensitive area did not unmarshal correctly after decryption"},
    });
}

// Bit 10 marks a vendor code whatever bits 8 and 11 say.
TEST(RcText, VendorCodes) {
    expect_texts({
        {0x405, "vendor specific error: 0x05"},
        {0x57f, "vendor specific error: 0x7f"},
        {0xc01, "vendor specific error: 0x01"},
        {TSS2_RESMGR_TPM_RC_LAYER | 0x420, "vendor specific error: 0x20"},
    });
}

TEST(RcText, UnknownNumbers) {
    expect_texts({
        {TPM2_RC_FMT1 + 0x06, unknown},
        {TPM2_RC_FMT1 + TPM2_RC_P + TPM2_RC_3 + 0x3f, unknown},
        {TPM2_RC_VER1 + 0x02, unknown},
        {TPM2_RC_VER1 + 0x7e, unknown},
        {TPM2_RC_WARN + 0x0b, unknown},
        {TPM2_RC_WARN + 0x17, unknown},
        {TSS2_ESAPI_RC_LAYER | 0xff, unknown},
        {TSS2_TCTI_RC_LAYER | 0xffff, unknown},
    });
}

// The TPM's codes read the same whether they come straight from the TPM or
// through the resource manager, and the layer never shows in the text.
TEST(RcText, TpmCodesIgnoreTheLayer) {
    for (TSS2_RC low = 1; low <= 0xfff; ++low) {
        SCOPED_TRACE(hex(low));
        const std::string direct = rc_text(low);
        EXPECT_EQ(rc_text(TSS2_RESMGR_TPM_RC_LAYER | low), direct);
        EXPECT_FALSE(direct.empty());
        EXPECT_EQ(direct.find('\n'), std::string::npos);
        EXPECT_EQ(direct.find("layer"), std::string::npos);
    }
}

// The software stack's own layers carry a base code in their low bits;
// reading those bits as a TPM code would give a wrong description.
TEST(RcText, TssLayersUseTheirBaseCode) {
    expect_texts({
        {TSS2_ESYS_RC_BAD_VALUE, "bad value"},
        {TSS2_ESYS_RC_BAD_TR, "bad TR: invalid ESYS_TR handle"},
        {TSS2_ESYS_RC_RSP_AUTH_FAILED, "response authorization failed: the TPM's response HMAC did not verify"},
        {TSS2_TCTI_RC_IO_ERROR, "input/output error"},
        {TSS2_TCTI_RC_NO_CONNECTION, "no connection to the next lower layer"},
        {TSS2_TCTI_RC_NOT_SUPPORTED, "functionality not supported"},
        {TSS2_MU_RC_BAD_SIZE, "bad size"},
        {TSS2_MU_RC_INSUFFICIENT_BUFFER, "insufficient buffer"},
        {TSS2_SYS_RC_BAD_SEQUENCE, "bad sequence: function called in the wrong order"},
        {TSS2_SYS_RC_MALFORMED_RESPONSE, "malformed response"},
        {TSS2_RESMGR_RC_LAYER | TSS2_BASE_RC_MEMORY, "memory allocation failed"},
    });

    const TSS2_RC tss_layers[] = {TSS2_FEATURE_RC_LAYER, TSS2_ESAPI_RC_LAYER, TSS2_SYS_RC_LAYER,
                                  TSS2_MU_RC_LAYER,      TSS2_TCTI_RC_LAYER,  TSS2_RESMGR_RC_LAYER};
    std::set<std::string> seen;
    for (TSS2_RC base = TSS2_BASE_RC_GENERAL_FAILURE; base <= TSS2_BASE_RC_ALREADY_PROVISIONED; ++base) {
        SCOPED_TRACE(base);
        if (base == TSS2_BASE_RC_MEMORY) {
            // In-process layers end the process with it (below).
            seen.insert(rc_text(TSS2_RESMGR_RC_LAYER | base));
            continue;
        }
        const std::string text = rc_text(TSS2_ESAPI_RC_LAYER | base);
        EXPECT_NE(text, unknown);
        EXPECT_NE(text, rc_text(base)) << "decoded as a TPM code";
        EXPECT_EQ(text.find('\n'), std::string::npos);
        seen.insert(text);
        for (TSS2_RC layer : tss_layers) {
            EXPECT_EQ(rc_text(layer | base), text) << "layer " << (layer >> TSS2_RC_LAYER_SHIFT);
        }
    }
    EXPECT_EQ(seen.size(), TSS2_BASE_RC_ALREADY_PROVISIONED) << "two base codes share a text";
}

// A device node that does not exist: whatever code the device TCTI reports
// for it must be described, since that text is what a host sees without a
// TPM. A failed open leaves nothing in the out-pointer.
TEST(RcText, MissingDeviceIsDescribed) {
    TSS2_TCTI_CONTEXT* tcti = nullptr;
    const TSS2_RC rc = tavek::open_device_tcti("/nonexistent/tpmrm0", &tcti);
    ASSERT_NE(rc, TSS2_RC_SUCCESS);
    EXPECT_EQ(tcti, nullptr);
    SCOPED_TRACE(hex(rc));
    EXPECT_NE(rc_text(rc), unknown);
    EXPECT_NE(rc_text(rc), "success");
    EXPECT_EQ(rc_text(rc), rc_text(TSS2_TCTI_RC_LAYER | (rc & 0xffff)));
}

TEST(RcStructure, ShowsFormatAndFields) {
    const Case cases[] = {
        {TPM2_RC_HANDLE + TPM2_RC_P + TPM2_RC_1,
         "(TSS2 response code 0x000001cb: layer 0, format one, error 0x0b, parameter 1)"},
        {TPM2_RC_AUTH_FAIL + TPM2_RC_S + TPM2_RC_2,
         "(TSS2 response code 0x00000a8e: layer 0, format one, error 0x0e, session 2)"},
        {TSS2_RESMGR_TPM_RC_LAYER | (TPM2_RC_HANDLE + TPM2_RC_3),
         "(TSS2 response code 0x000c038b: layer 12, format one, error 0x0b, handle 3)"},
        {TPM2_RC_NV_RATE, "(TSS2 response code 0x00000920: layer 0, format zero, warning 0x20)"},
        {TPM2_RC_NV_LOCKED, "(TSS2 response code 0x00000148: layer 0, format zero, error 0x48)"},
        {0x405, "(TSS2 response code 0x00000405: layer 0, format zero, vendor 0x05)"},
        {TSS2_ESYS_RC_BAD_VALUE, "(TSS2 response code 0x0007000b: layer 7, base code 11)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.rc));
        EXPECT_EQ(rc_structure(c.rc), c.text);
    }
}

// Memory the software stack could not obtain ends the process like the
// library's own failed allocations, whichever in-process layer reports it;
// a resource manager's memory code is another process's and stays a text.
TEST(RcTextDeathTest, MemoryCodesOfInProcessLayersEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (TSS2_RC layer :
         {TSS2_FEATURE_RC_LAYER, TSS2_ESAPI_RC_LAYER, TSS2_SYS_RC_LAYER, TSS2_MU_RC_LAYER, TSS2_TCTI_RC_LAYER}) {
        SCOPED_TRACE(layer);
        EXPECT_DEATH((void)rc_text(layer | TSS2_BASE_RC_MEMORY), "^tavek-tpm-plugin: fatal: out of memory\n");
        EXPECT_DEATH((void)rc_structure(layer | TSS2_BASE_RC_MEMORY), "tavek-tpm-plugin: fatal: out of memory");
    }
    EXPECT_EQ(rc_text(TSS2_RESMGR_RC_LAYER | TSS2_BASE_RC_MEMORY), "memory allocation failed");
}

}  // namespace
