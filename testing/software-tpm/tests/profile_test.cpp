// SPDX-License-Identifier: Apache-2.0
// The hardware profiles, each seen from a client as a TPM of that kind would
// look. Every suite checks the profile it is registered with (see
// CMakeLists.txt) and skips under any other.
#include "tavek_swtpm_client.hpp"
#include "tpm_access.hpp"

#include <gtest/gtest.h>
#include <tss2/tss2_esys.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace tavek::swtpm::test {
namespace {

constexpr const char* node_path = "/dev/tpmrm0";
constexpr TPM2_HANDLE ek_cert_index = 0x01C0000A;

std::string profile_under_test() {
    const char* p = std::getenv("TAVEK_SWTPM_TEST_PROFILE");
    return p ? p : "";
}

class ProfileTest : public ::testing::Test {
protected:
    void need(const std::string& profile) {
        if (!harness_available()) {
            GTEST_SKIP() << "needs the software-TPM harness";
        }
        if (profile_under_test() != profile) {
            GTEST_SKIP() << "registered for profile " << profile;
        }
        esys_ = std::make_unique<EsysConnection>(node_path);
        clear_wire_logs();
    }

    // The first property TPM2_GetCapability returns for a query that starts
    // at TPM_PT_NV_BUFFER_MAX, or the response code.
    struct Answer {
        TSS2_RC rc;
        TPMS_TAGGED_PROPERTY first;
        std::uint32_t count;
    };
    Answer query(std::uint32_t property, std::uint32_t count) {
        TPMS_CAPABILITY_DATA* data = nullptr;
        TPMI_YES_NO more = TPM2_NO;
        Answer a{};
        a.rc = Esys_GetCapability(esys_->get(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_TPM_PROPERTIES,
                                  property, count, &more, &data);
        if (a.rc == 0) {
            a.count = data->data.tpmProperties.count;
            if (a.count > 0) {
                a.first = data->data.tpmProperties.tpmProperty[0];
            }
            for (std::uint32_t i = 0; i < a.count; ++i) {
                if (data->data.tpmProperties.tpmProperty[i].property == TPM2_PT_NV_BUFFER_MAX) {
                    seen_in_list = true;
                }
            }
        }
        free(data);
        return a;
    }

    TSS2_RC read_nv(std::uint16_t size) {
        ESYS_TR index = ESYS_TR_NONE;
        TSS2_RC rc =
            Esys_TR_FromTPMPublic(esys_->get(), ek_cert_index, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &index);
        if (rc != 0) {
            return rc;
        }
        TPM2B_MAX_NV_BUFFER* data = nullptr;
        rc = Esys_NV_Read(esys_->get(), ESYS_TR_RH_OWNER, index, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, size, 0,
                          &data);
        if (rc == 0) {
            EXPECT_EQ(data->size, size);
        }
        free(data);
        Esys_TR_Close(esys_->get(), &index);
        return rc;
    }

    // The last record of this command in the log of /dev/tpmrm0.
    static std::optional<WireRecord> last(std::uint32_t command_code) {
        const auto log = wire_log(Node::tpmrm0);
        for (auto it = log.rbegin(); it != log.rend(); ++it) {
            if (it->command_code == command_code) {
                return *it;
            }
        }
        return std::nullopt;
    }

    bool seen_in_list = false;
    std::unique_ptr<EsysConnection> esys_;
};

// --nv-buffer 768: the property says 768, and a larger read is refused as
// the TPM refuses one above its buffer.
TEST_F(ProfileTest, NvBufferOf768IsReportedAndEnforced) {
    need("nv-buffer-768");
    if (IsSkipped()) {
        return;
    }
    Answer a = query(TPM2_PT_NV_BUFFER_MAX, 1);
    ASSERT_EQ(a.rc, 0u);
    EXPECT_EQ(a.first.property, TPM2_PT_NV_BUFFER_MAX);
    EXPECT_EQ(a.first.value, 768u);
    const auto asked = last(TPM2_CC_GetCapability);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->capability, TPM2_CAP_TPM_PROPERTIES);
    EXPECT_EQ(asked->property, TPM2_PT_NV_BUFFER_MAX);
    EXPECT_EQ(asked->property_count, 1u);
    // The property inside a longer list is rewritten too.
    a = query(TPM2_PT_FIXED, TPM2_MAX_TPM_PROPERTIES);
    ASSERT_EQ(a.rc, 0u);
    EXPECT_TRUE(seen_in_list);

    EXPECT_EQ(read_nv(768), 0u);
    EXPECT_EQ(read_nv(769), 0x1C4u) << "TPM_RC_VALUE on the size";
    const auto refused = last(TPM2_CC_NV_Read);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->profile, "nv-buffer");
    EXPECT_EQ(refused->nv_size, 769);
}

// --nv-buffer-missing: a TPM older than the property answers with the next
// one it has, TPM_PT_PERMANENT, and lists it nowhere.
TEST_F(ProfileTest, MissingNvBufferAnswersWithTheNextProperty) {
    need("nv-buffer-missing");
    if (IsSkipped()) {
        return;
    }
    Answer a = query(TPM2_PT_NV_BUFFER_MAX, 1);
    ASSERT_EQ(a.rc, 0u);
    ASSERT_EQ(a.count, 1u);
    EXPECT_EQ(a.first.property, TPM2_PT_PERMANENT);
    EXPECT_EQ(a.first.value, 0x100u) << "disableClear, an EPS from the manufacturer";
    a = query(TPM2_PT_FIXED, TPM2_MAX_TPM_PROPERTIES);
    ASSERT_EQ(a.rc, 0u);
    EXPECT_FALSE(seen_in_list);
    EXPECT_EQ(read_nv(1024), 0u) << "reads stay as the TPM takes them";
}

TEST_F(ProfileTest, FailingNvBufferQueryIsRefused) {
    need("nv-buffer-query-fails");
    if (IsSkipped()) {
        return;
    }
    EXPECT_EQ(query(TPM2_PT_NV_BUFFER_MAX, 1).rc, 0x2C4u);
    EXPECT_EQ(query(TPM2_PT_FIXED, TPM2_MAX_TPM_PROPERTIES).rc, 0x2C4u);
    // Other properties still answer.
    Answer a = query(TPM2_PT_PERMANENT, 1);
    ASSERT_EQ(a.rc, 0u);
    EXPECT_EQ(a.first.property, TPM2_PT_PERMANENT);
    EXPECT_EQ(read_nv(1024), 0u);
}

// --nv-buffer-wrong-capability: the answer comes under TPM_CAP_HANDLES,
// each (property, value) entry as two handles, the NV buffer's as 512.
TEST_F(ProfileTest, WrongCapabilityAnswersWithHandles) {
    need("nv-buffer-wrong-capability");
    if (IsSkipped()) {
        return;
    }
    TPMS_CAPABILITY_DATA* data = nullptr;
    TPMI_YES_NO more = TPM2_NO;
    ASSERT_EQ(Esys_GetCapability(esys_->get(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_TPM_PROPERTIES,
                                 TPM2_PT_NV_BUFFER_MAX, 1, &more, &data),
              0u);
    std::unique_ptr<TPMS_CAPABILITY_DATA, decltype(&free)> answer(data, &free);
    EXPECT_EQ(answer->capability, TPM2_CAP_HANDLES);
    ASSERT_EQ(answer->data.handles.count, 2u);
    EXPECT_EQ(answer->data.handles.handle[0], TPM2_PT_NV_BUFFER_MAX);
    EXPECT_EQ(answer->data.handles.handle[1], 512u);
    EXPECT_EQ(read_nv(1024), 0u) << "reads stay as the TPM takes them";
}

TEST_F(ProfileTest, ZeroNvBufferIsReportedButReadsWork) {
    need("nv-buffer-zero");
    if (IsSkipped()) {
        return;
    }
    Answer a = query(TPM2_PT_NV_BUFFER_MAX, 1);
    ASSERT_EQ(a.rc, 0u);
    EXPECT_EQ(a.first.property, TPM2_PT_NV_BUFFER_MAX);
    EXPECT_EQ(a.first.value, 0u);
    EXPECT_EQ(read_nv(1024), 0u);
}

// --latency 5,GetRandom=120: every command takes at least its delay, as
// the wire log's own clock shows (the delay is a lower bound: the harness
// waits at least that long; nothing here depends on how fast the machine is).
TEST_F(ProfileTest, LatencyDelaysEachCommandByItsTable) {
    need("latency");
    if (IsSkipped()) {
        return;
    }
    TPM2B_DIGEST* random = nullptr;
    ASSERT_EQ(Esys_GetRandom(esys_->get(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, 8, &random), 0u);
    free(random);
    ASSERT_EQ(query(TPM2_PT_NV_BUFFER_MAX, 1).rc, 0u);
    const auto get_random = last(TPM2_CC_GetRandom);
    const auto capability = last(TPM2_CC_GetCapability);
    ASSERT_TRUE(get_random && capability);
    EXPECT_GE(get_random->ready_ns - get_random->arrived_ns, 120'000'000u);
    EXPECT_GE(capability->ready_ns - capability->arrived_ns, 5'000'000u);

    // Through the resource manager a command on an object takes its own
    // delay and one for each of the swaps around it.
    const ESYS_TR primary = create_primary(esys_->get());
    TPM2B_PUBLIC* out_public = nullptr;
    ASSERT_EQ(
        Esys_ReadPublic(esys_->get(), primary, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &out_public, nullptr, nullptr),
        0u);
    free(out_public);
    EXPECT_EQ(Esys_FlushContext(esys_->get(), primary), 0u);
    const auto read_public = last(TPM2_CC_ReadPublic);
    ASSERT_TRUE(read_public);
    EXPECT_EQ(read_public->swaps.size(), 3u) << "load, save, flush";
    EXPECT_GE(read_public->ready_ns - read_public->arrived_ns, read_public->wire_commands() * 5'000'000u);
}

// --warn ReadClock:retry:2: the first two are answered with TPM_RC_RETRY
// in the TPM's place; as the kernel's driver, the daemon sends the command
// again itself, so the client gets the third answer, the TPM's, in one
// command. The control file arms more: every command failing from now on.
TEST_F(ProfileTest, WarningsAnswerInTheTpmsPlaceAsOftenAsAsked) {
    need("warn");
    if (IsSkipped()) {
        return;
    }
    TPMS_TIME_INFO* time = nullptr;
    ASSERT_EQ(Esys_ReadClock(esys_->get(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &time), 0u);
    free(time);
    const auto log = wire_log(Node::tpmrm0);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].response_code, 0u);
    EXPECT_EQ(log[0].retries, 2u);
    EXPECT_EQ(log[0].profile, "") << "the answer is the TPM's";

    TPM2B_DIGEST* random = nullptr;
    arm_warnings("*:failure:0");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Esys_GetRandom(esys_->get(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, 8, &random), TPM2_RC_FAILURE);
    }
    clear_warnings();
    ASSERT_EQ(Esys_GetRandom(esys_->get(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, 8, &random), 0u);
    free(random);
    EXPECT_THROW(arm_warnings("NoSuchCommand:retry:1"), std::runtime_error);
    EXPECT_THROW(arm_warnings("GetRandom:retry"), std::runtime_error);
}

}  // namespace
}  // namespace tavek::swtpm::test
