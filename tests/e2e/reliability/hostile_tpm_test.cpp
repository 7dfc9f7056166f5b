// A TPM whose answers are mutated: truncated, extended, bytes flipped,
// sizes inside that lie, or garbage. Whatever comes back, a call must
// either fail with -1 and exactly one event, or return a result of the
// shape its operation promises, without a crash, a hang, a leak or a
// sanitizer report. TAVEK_HOSTILE_CASES sets how many mutated calls run;
// each case's seed is printed before it runs, so a failure can be replayed
// with TAVEK_HOSTILE_FIRST=<seed> TAVEK_HOSTILE_CASES=1.
#include <gtest/gtest.h>
#include <tss2/tss2_tpm2_types.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "backend/object_blob.hpp"
#include "support/quote_fields.hpp"
#include "tpm_fixture.hpp"

namespace tavek::testing {
namespace {

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr ? std::strtoull(text, nullptr, 10) : fallback;
}

bool decodes_as_blob(const Bytes& bytes) {
    return decode_object_blob(bytes, BlobKind::Signer).has_value();
}

// The quote result: four length-prefixed fields, nothing left over, with
// the fixed sizes of fields 2 to 4.
bool quote_shaped(const Bytes& bytes) {
    const auto fields = length_prefixed_fields(bytes);
    return fields && fields->size() == 4 && (*fields)[1].size() == 64 && (*fields)[2].size() == 1 &&
           (*fields)[3].size() == 65 && (*fields)[3][0] == 0x04;
}

struct Target {
    const char* name;
    std::vector<TPM2_CC> commands;  // whose responses get mutated
    std::function<Call()> call;
    std::function<bool(const Bytes&)> well_shaped;
};

class HostileTpm : public TpmTest {};

TEST_F(HostileTpm, EveryMutatedAnswerEndsInAFailureOrAWellShapedResult) {
    TAVEK_NEED_HARNESS();
    const Bytes sealed = seal(bytes_of("hostile")).bytes;
    const Bytes signer = signer_create().bytes;
    const Bytes ak = ak_create().bytes;
    ASSERT_FALSE(sealed.empty() || signer.empty() || ak.empty());
    const Bytes message = bytes_of("message");
    const Bytes nonce(20, 0x11);

    const std::vector<TPM2_CC> primary = {TPM2_CC_StartAuthSession, TPM2_CC_CreatePrimary, TPM2_CC_FlushContext};
    auto with = [&](std::vector<TPM2_CC> extra) {
        extra.insert(extra.begin(), primary.begin(), primary.end());
        return extra;
    };
    const std::vector<Target> targets = {
        {"seal", with({TPM2_CC_Create}), [&] { return seal(bytes_of("s")); }, decodes_as_blob},
        {"unseal", with({TPM2_CC_Load, TPM2_CC_Unseal}), [&] { return unseal(sealed); },
         [](const Bytes& b) { return b.size() <= 256; }},
        {"signer_create", with({TPM2_CC_Create}), [&] { return signer_create(); }, decodes_as_blob},
        {"signer_public", with({TPM2_CC_Load, TPM2_CC_ReadPublic}), [&] { return signer_public(signer); },
         [](const Bytes& b) { return b.size() == 65 && b[0] == 0x04; }},
        {"signer_sign", with({TPM2_CC_Load, TPM2_CC_Sign}), [&] { return signer_sign(signer, message); },
         [](const Bytes& b) { return b.size() == 64; }},
        {"ak_create", with({TPM2_CC_Create}), [&] { return ak_create(); }, decodes_as_blob},
        {"quote", with({TPM2_CC_Load, TPM2_CC_ReadPublic, TPM2_CC_Quote}), [&] { return quote(ak, nonce); },
         quote_shaped},
        {"ek_certificate",
         {TPM2_CC_NV_ReadPublic, TPM2_CC_GetCapability, TPM2_CC_StartAuthSession, TPM2_CC_NV_Read,
          TPM2_CC_FlushContext},
         [&] { return ek_certificate(); }, [](const Bytes& b) { return !b.empty(); }},
    };

    const std::uint64_t first = env_number("TAVEK_HOSTILE_FIRST", 1);
    const std::uint64_t cases = env_number("TAVEK_HOSTILE_CASES", 3000);
    std::uint64_t failures = 0;
    for (std::uint64_t seed = first; seed < first + cases; ++seed) {
        const Target& target = targets[seed % targets.size()];
        const TPM2_CC command = target.commands[(seed / targets.size()) % target.commands.size()];
        std::fprintf(stderr, "hostile seed=%llu op=%s cc=0x%x\n", static_cast<unsigned long long>(seed),
                     target.name, command);
        swtpm::arm_mutation(command, seed, swtpm::MutationKind::any, 1);
        Call call = target.call();
        swtpm::clear_mutations();

        const bool good = call.ok() ? call.events.empty() && target.well_shaped(call.bytes)
                                    : call.status == -1 && call.events.size() == 1;
        if (!good) {
            ++failures;
            ADD_FAILURE() << "seed " << seed << " (" << target.name << "): status " << call.status << ", "
                          << call.events.size() << " events, " << call.bytes.size() << " bytes, "
                          << call.error();
        }
        // A confused call may leave handles, and failed HMAC checks count
        // towards the dictionary-attack lockout that would stop every later
        // call at the storage primary.
        swtpm::flush_all();
        swtpm::reset_lockout();
        if (failures > 20) {
            break;
        }
    }
}

}  // namespace
}  // namespace tavek::testing
