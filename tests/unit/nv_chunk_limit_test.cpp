// SPDX-License-Identifier: Apache-2.0
// The chunk size of the EK certificate read, from what TPM2_GetCapability
// for TPM_PT_NV_BUFFER_MAX gave back: every kind of failure, and every kind
// of answer. (End to end, tests/e2e/attestation covers the answers the
// harness can give.)
#include "backend/attestation/attestation.hpp"
#include "backend/causes.hpp"
#include "backend/rc_text.hpp"

#include <gtest/gtest.h>
#include <tss2/tss2_common.h>
#include <tss2/tss2_tpm2_types.h>

#include <cstdio>
#include <string>

namespace {

using tavek::nv_chunk_limit_of;

std::string hex(TSS2_RC rc) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", rc);
    return buf;
}

// A memory code of a layer that runs in this process ends it, as a failed
// allocation of the library's own does.
TEST(NvChunkLimit, AMemoryCodeOfTheStackEndsTheProcess) {
    for (TSS2_RC layer :
         {TSS2_FEATURE_RC_LAYER, TSS2_ESAPI_RC_LAYER, TSS2_SYS_RC_LAYER, TSS2_MU_RC_LAYER, TSS2_TCTI_RC_LAYER}) {
        SCOPED_TRACE(hex(layer));
        EXPECT_DEATH((void)nv_chunk_limit_of(layer | TSS2_BASE_RC_MEMORY, nullptr),
                     "^tavek-tpm-plugin: fatal: out of memory\n");
    }
}

// The TPM's refusal, directly or passed on by a resource manager: the
// reads stay at 1024 bytes, which every TPM takes.
TEST(NvChunkLimit, ATpmRefusalKeeps1024) {
    for (TSS2_RC rc : {TSS2_RC(TPM2_RC_VALUE + TPM2_RC_P + TPM2_RC_2), TSS2_RC(TPM2_RC_FAILURE),
                       TSS2_RC(TPM2_RC_LOCKOUT), TSS2_RESMGR_TPM_RC_LAYER | (TPM2_RC_VALUE + TPM2_RC_P + TPM2_RC_2)}) {
        SCOPED_TRACE(hex(rc));
        auto limit = nv_chunk_limit_of(rc, nullptr);
        ASSERT_TRUE(limit.has_value()) << limit.error();
        EXPECT_EQ(*limit, 1024);
    }
}

// Any other failure of the stack is the step's cause. A resource manager's
// memory code is about another process and is a cause too.
TEST(NvChunkLimit, AFailureOfTheStackIsItsCause) {
    for (TSS2_RC rc : {TSS2_SYS_RC_MALFORMED_RESPONSE, TSS2_TCTI_RC_IO_ERROR, TSS2_TCTI_RC_MALFORMED_RESPONSE,
                       TSS2_ESYS_RC_BAD_SEQUENCE, TSS2_MU_RC_INSUFFICIENT_BUFFER, TSS2_MU_RC_BAD_VALUE,
                       TSS2_RESMGR_RC_LAYER | TSS2_BASE_RC_MEMORY}) {
        SCOPED_TRACE(hex(rc));
        auto limit = nv_chunk_limit_of(rc, nullptr);
        ASSERT_FALSE(limit.has_value()) << *limit;
        EXPECT_EQ(limit.error(), tavek::rc_text(rc));
    }
    auto nothing = nv_chunk_limit_of(TSS2_RC_SUCCESS, nullptr);
    ASSERT_FALSE(nothing.has_value());
    EXPECT_EQ(nothing.error(), tavek::cause::bad_reference);
}

TPMS_CAPABILITY_DATA property_answer(std::uint32_t count, std::uint32_t property, std::uint32_t value) {
    TPMS_CAPABILITY_DATA data{};
    data.capability = TPM2_CAP_TPM_PROPERTIES;
    data.data.tpmProperties.count = count;
    data.data.tpmProperties.tpmProperty[0] = {property, value};
    return data;
}

// What a successful answer yields: the TPM's buffer up to 1024, else 1024.
TEST(NvChunkLimit, ASuccessfulAnswer) {
    TPMS_CAPABILITY_DATA other_capability{};
    other_capability.capability = TPM2_CAP_HANDLES;
    other_capability.data.handles.count = 2;
    other_capability.data.handles.handle[0] = TPM2_PT_NV_BUFFER_MAX;
    other_capability.data.handles.handle[1] = 512;
    struct Case {
        const char* what;
        TPMS_CAPABILITY_DATA answer;
        std::uint16_t limit;
    };
    const Case cases[] = {
        {"512", property_answer(1, TPM2_PT_NV_BUFFER_MAX, 512), 512},
        {"768", property_answer(1, TPM2_PT_NV_BUFFER_MAX, 768), 768},
        {"1024", property_answer(1, TPM2_PT_NV_BUFFER_MAX, 1024), 1024},
        {"1025", property_answer(1, TPM2_PT_NV_BUFFER_MAX, 1025), 1024},
        {"70000", property_answer(1, TPM2_PT_NV_BUFFER_MAX, 70000), 1024},
        {"zero", property_answer(1, TPM2_PT_NV_BUFFER_MAX, 0), 1024},
        {"no property", property_answer(0, TPM2_PT_NV_BUFFER_MAX, 512), 1024},
        {"the next property", property_answer(1, TPM2_PT_PERMANENT, 512), 1024},
        // Laid out in memory where a property list would hold 512.
        {"another capability", other_capability, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto limit = nv_chunk_limit_of(TSS2_RC_SUCCESS, &c.answer);
        ASSERT_TRUE(limit.has_value()) << limit.error();
        EXPECT_EQ(*limit, c.limit);
    }
}

}  // namespace
