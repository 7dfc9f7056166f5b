// SPDX-License-Identifier: Apache-2.0
// A TPM2_Create answer whose outPrivate holds exactly as many bytes as a
// blob can carry, and one byte more. The harness forges the answer so that
// the stack accepts it as the TPM's (see testing/software-tpm/daemon/forge.hpp);
// only the creating operations whose TPM2_Create session is unsalted can be
// forged like that: signer and attestation key.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "backend/object_blob.hpp"
#include "support/event_checks.hpp"
#include "tpm_fixture.hpp"

namespace tavek::testing {
namespace {

std::uint32_t private_length(const Bytes& blob) {
    std::uint32_t length = 0;
    if (blob.size() >= 4) {
        length = blob[0] | blob[1] << 8 | blob[2] << 16 | static_cast<std::uint32_t>(blob[3]) << 24;
    }
    return length;
}

struct Creator {
    const char* name;
    const char* label;
    std::function<Call()> call;
    BlobKind kind;
};

class PrivateSizeLimit : public TpmTest {};

TEST_F(PrivateSizeLimit, ABlobCarries1550BytesOfPrivatePartAndNotOneMore) {
    TAVEK_NEED_HARNESS();
    const Creator creators[] = {
        {"tavek_tpm_signer_create", "TPM2_Create (signer): ", [] { return signer_create(); }, BlobKind::Signer},
        {"tavek_tpm_ak_create", "TPM2_Create (ak): ", [] { return ak_create(); }, BlobKind::Signer},
    };
    for (const Creator& creator : creators) {
        SCOPED_TRACE(creator.name);
        swtpm::forge_private_size(1550);
        const Call at_limit = creator.call();
        ASSERT_TRUE(at_limit.ok()) << at_limit.error();
        EXPECT_EQ(private_length(at_limit.bytes), 1550u);
        EXPECT_TRUE(decode_object_blob(at_limit.bytes, creator.kind).has_value());

        swtpm::forge_private_size(1551);
        const Call over = creator.call();
        EXPECT_EQ(over.status, -1);
        ASSERT_EQ(over.events.size(), 1u);
        EXPECT_EQ(over.error().rfind(std::string(creator.name) + ": " + creator.label, 0), 0u) << over.error();
    }
}

}  // namespace
}  // namespace tavek::testing
