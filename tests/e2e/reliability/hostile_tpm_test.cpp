// SPDX-License-Identifier: Apache-2.0
// A TPM whose answers are mutated: truncated, extended, bytes flipped,
// sizes inside that lie, or garbage. Whatever comes back, a call must
// either fail with -1 and exactly one event, or return a result of the
// shape its operation promises, without a crash, a hang, a leak or a
// sanitizer report. TAVEK_HOSTILE_CASES sets how many mutated calls run;
// each case's seed is printed before it runs, so a failure can be replayed
// with TAVEK_HOSTILE_FIRST=<seed> TAVEK_HOSTILE_CASES=1.
#include <gtest/gtest.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_tctildr.h>
#include <tss2/tss2_tpm2_types.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "backend/object_blob.hpp"
#include "backend/session.hpp"
#include "backend/storage_primary.hpp"
#include "backend/tpm_connection.hpp"
#include "support/quote_fields.hpp"
#include "support/tcti_loader.hpp"
#include "tpm_fixture.hpp"

namespace tavek::testing {
namespace {

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr ? std::strtoull(text, nullptr, 10) : fallback;
}

bool decodes_as_blob(const Bytes& bytes) { return decode_object_blob(bytes, BlobKind::Signer).has_value(); }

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

// Blobs the loading operations start from, made undamaged on this TPM.
struct Inputs {
    Bytes sealed, signer, ak;
    Bytes message = bytes_of("message");
    Bytes nonce = Bytes(20, 0x11);
};

std::vector<Target> targets(const Inputs& in) {
    const std::vector<TPM2_CC> primary = {TPM2_CC_StartAuthSession, TPM2_CC_CreatePrimary, TPM2_CC_FlushContext};
    auto with = [&](std::vector<TPM2_CC> extra) {
        extra.insert(extra.begin(), primary.begin(), primary.end());
        return extra;
    };
    return {
        {"seal", with({TPM2_CC_Create}), [] { return seal(bytes_of("s")); }, decodes_as_blob},
        {"unseal", with({TPM2_CC_Load, TPM2_CC_Unseal}), [&] { return unseal(in.sealed); },
         [](const Bytes& b) { return b.size() <= 256; }},
        {"signer_create", with({TPM2_CC_Create}), [] { return signer_create(); }, decodes_as_blob},
        {"signer_public", with({TPM2_CC_Load, TPM2_CC_ReadPublic}), [&] { return signer_public(in.signer); },
         [](const Bytes& b) { return b.size() == 65 && b[0] == 0x04; }},
        {"signer_sign", with({TPM2_CC_Load, TPM2_CC_Sign}), [&] { return signer_sign(in.signer, in.message); },
         [](const Bytes& b) { return b.size() == 64; }},
        {"ak_create", with({TPM2_CC_Create}), [] { return ak_create(); }, decodes_as_blob},
        {"quote", with({TPM2_CC_Load, TPM2_CC_ReadPublic, TPM2_CC_Quote}), [&] { return quote(in.ak, in.nonce); },
         quote_shaped},
        {"ek_certificate",
         {TPM2_CC_NV_ReadPublic, TPM2_CC_GetCapability, TPM2_CC_StartAuthSession, TPM2_CC_NV_Read,
          TPM2_CC_FlushContext},
         [] { return ek_certificate(); },
         [](const Bytes& b) { return !b.empty(); }},
    };
}

Inputs make_inputs() {
    Inputs in;
    in.sealed = seal(bytes_of("hostile")).bytes;
    in.signer = signer_create().bytes;
    in.ak = ak_create().bytes;
    return in;
}

// A damaged call ends in -1 with one event, or in a result of its shape.
bool well_behaved(const Target& target, const Call& call) {
    return call.ok() ? call.events.empty() && target.well_shaped(call.bytes)
                     : call.status == -1 && call.events.size() == 1;
}

// The seed's target and the command whose answer it damages.
std::pair<const Target*, TPM2_CC> pick(const std::vector<Target>& all, std::uint64_t seed) {
    const Target& target = all[seed % all.size()];
    return {&target, target.commands[(seed / all.size()) % target.commands.size()]};
}

// One damaged call: `command`'s next answer mutated by `kind` with `seed`,
// the mutation cleared again whatever the call did.
Call damaged(const Target& target, TPM2_CC command, std::uint64_t seed, swtpm::MutationKind kind) {
    swtpm::arm_mutation(command, seed, kind, 1);
    Call call = target.call();
    swtpm::clear_mutations();
    return call;
}

void print_seed(const char* run, std::uint64_t seed, const Target& target, TPM2_CC command) {
    std::fprintf(stderr, "%s seed=%llu op=%s cc=0x%x\n", run, static_cast<unsigned long long>(seed), target.name,
                 command);
}

// Every test starts from blobs made undamaged on this TPM (`in`) and the
// table of operations over them (`all`), on the layout it is for.
// Damaged answers make the wire log an unreliable witness of what the calls
// flushed (a damaged flush answer, a descriptor the device cleans up after);
// these tests check the TPM itself instead, so the base fixture's wire-log
// check is not for them: the log is forgotten before it runs.
class HostileFixture : public TpmTest {
protected:
    explicit HostileFixture(swtpm::Node node) : node_(node) {}

    void SetUp() override {
        TpmTest::SetUp();
        TAVEK_NEED_HARNESS();
        ASSERT_EQ(plugin_node(), node_) << "this test is for the "
                                        << (node_ == swtpm::Node::tpm0 ? "raw-device" : "/dev/tpmrm0") << " layout";
        in = make_inputs();
        ASSERT_FALSE(in.sealed.empty() || in.signer.empty() || in.ak.empty());
        all = targets(in);
    }

    void TearDown() override {
        if (swtpm::harness_available()) {
            swtpm::clear_wire_logs();
        }
        TpmTest::TearDown();
    }

    Inputs in;
    std::vector<Target> all;  // refers to `in`

private:
    swtpm::Node node_;
};

// On the /dev/tpmrm0 layout, with the TPM flushed after every case.
class HostileTpm : public HostileFixture {
protected:
    HostileTpm() : HostileFixture(swtpm::Node::tpmrm0) {}
};

TEST_F(HostileTpm, EveryMutatedAnswerEndsInAFailureOrAWellShapedResult) {
    const std::uint64_t first = env_number("TAVEK_HOSTILE_FIRST", 1);
    const std::uint64_t cases = env_number("TAVEK_HOSTILE_CASES", 3000);
    std::uint64_t failures = 0;
    for (std::uint64_t seed = first; seed < first + cases; ++seed) {
        const auto [target_ptr, command] = pick(all, seed);
        const Target& target = *target_ptr;
        print_seed("hostile", seed, target, command);
        const Call call = damaged(target, command, seed, swtpm::MutationKind::any);

        if (!well_behaved(target, call)) {
            ++failures;
            ADD_FAILURE() << "seed " << seed << " (" << target.name << "): status " << call.status << ", "
                          << call.events.size() << " events, " << call.bytes.size() << " bytes, " << call.error();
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

// Runs `work` on an ESAPI context over /dev/tpm0, as another client of the
// same TPM would, and closes the device without flushing anything: the raw
// device keeps what the client left loaded. Returns what `work` returned
// (0 on failure).
std::uint32_t as_another_client_on_tpm0(const std::function<std::uint32_t(ESYS_CONTEXT*)>& work) {
    TSS2_TCTI_CONTEXT* tcti = nullptr;
    if (initialize_tcti_loader("device:/dev/tpm0", &tcti) != TSS2_RC_SUCCESS) {
        return 0;
    }
    ESYS_CONTEXT* esys = nullptr;
    std::uint32_t out = 0;
    if (Esys_Initialize(&esys, tcti, nullptr) == TSS2_RC_SUCCESS) {
        out = work(esys);
        Esys_Finalize(&esys);
    }
    Tss2_TctiLdr_Finalize(&tcti);
    return out;
}

// Another program's own primary: the plug-in's template with a unique field
// of its own, so a key of its own that no call of the plug-in derives.
TPMT_PUBLIC another_programs_template() {
    TPMT_PUBLIC area = storage_primary_template();
    area.unique.ecc.x.size = 5;
    std::copy_n("other", 5, area.unique.ecc.x.buffer);
    return area;
}

// Leaves a primary of `area` in `hierarchy` loaded through /dev/tpm0;
// returns its TPM handle.
std::uint32_t leave_object_through_tpm0(const TPMT_PUBLIC& area = another_programs_template(),
                                        ESYS_TR hierarchy = ESYS_TR_RH_OWNER) {
    return as_another_client_on_tpm0([&area, hierarchy](ESYS_CONTEXT* esys) {
        const TPM2B_SENSITIVE_CREATE sensitive{};
        const TPM2B_PUBLIC in_public{.size = 0, .publicArea = area};
        const TPM2B_DATA outside{};
        const TPML_PCR_SELECTION pcrs{};
        ESYS_TR object = ESYS_TR_NONE;
        TPM2_HANDLE handle = 0;
        if (Esys_CreatePrimary(esys, hierarchy, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive, &in_public,
                               &outside, &pcrs, &object, nullptr, nullptr, nullptr, nullptr) == TSS2_RC_SUCCESS) {
            (void)Esys_TR_GetTpmHandle(esys, object, &handle);
        }
        return handle;
    });
}

// Leaves an HMAC session loaded through /dev/tpm0; returns its TPM handle.
std::uint32_t leave_session_through_tpm0() {
    return as_another_client_on_tpm0([](ESYS_CONTEXT* esys) {
        const TPMT_SYM_DEF symmetric{.algorithm = TPM2_ALG_NULL, .keyBits = {}, .mode = {}};
        ESYS_TR session = ESYS_TR_NONE;
        TPM2_HANDLE handle = 0;
        if (Esys_StartAuthSession(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, nullptr,
                                  TPM2_SE_HMAC, &symmetric, TPM2_ALG_SHA256, &session) == TSS2_RC_SUCCESS) {
            (void)Esys_TR_GetTpmHandle(esys, session, &handle);
        }
        return handle;
    });
}

// Leaves an HMAC session saved (active, not loaded) through /dev/tpm0, as
// 'tpm2_startauthsession -S' keeps one between runs; returns its TPM handle.
std::uint32_t leave_saved_session_through_tpm0() {
    return as_another_client_on_tpm0([](ESYS_CONTEXT* esys) {
        const TPMT_SYM_DEF symmetric{.algorithm = TPM2_ALG_NULL, .keyBits = {}, .mode = {}};
        ESYS_TR session = ESYS_TR_NONE;
        TPM2_HANDLE handle = 0;
        if (Esys_StartAuthSession(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, nullptr,
                                  TPM2_SE_HMAC, &symmetric, TPM2_ALG_SHA256, &session) != TSS2_RC_SUCCESS ||
            Esys_TR_GetTpmHandle(esys, session, &handle) != TSS2_RC_SUCCESS) {
            return 0u;
        }
        TPMS_CONTEXT* saved = nullptr;
        if (Esys_ContextSave(esys, session, &saved) != TSS2_RC_SUCCESS) {
            return 0u;
        }
        Esys_Free(saved);
        return handle;
    });
}

// Loads a blob of the plug-in's under a copy of the storage primary, as
// another program that holds the blob may, and leaves the child loaded
// through /dev/tpm0 (the primary flushed, or left as well); returns the
// child's TPM handle.
std::uint32_t leave_child_through_tpm0(const Bytes& blob, bool keep_primary) {
    Result<ObjectBlob> decoded = decode_object_blob(blob, BlobKind::Signer);
    if (!decoded) {
        return 0;
    }
    return as_another_client_on_tpm0([&](ESYS_CONTEXT* esys) {
        const TPM2B_SENSITIVE_CREATE sensitive{};
        const TPM2B_PUBLIC in_public{.size = 0, .publicArea = storage_primary_template()};
        const TPM2B_DATA outside{};
        const TPML_PCR_SELECTION pcrs{};
        ESYS_TR primary = ESYS_TR_NONE;
        if (Esys_CreatePrimary(esys, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive,
                               &in_public, &outside, &pcrs, &primary, nullptr, nullptr, nullptr,
                               nullptr) != TSS2_RC_SUCCESS) {
            return 0u;
        }
        TPM2B_PRIVATE in_private{};
        in_private.size = static_cast<UINT16>(decoded->private_part.size());
        std::copy_n(decoded->private_part.data(), decoded->private_part.size(), in_private.buffer);
        const TPM2B_PUBLIC child_public{.size = 0, .publicArea = decoded->public_area};
        ESYS_TR child = ESYS_TR_NONE;
        TPM2_HANDLE handle = 0;
        if (Esys_Load(esys, primary, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &in_private, &child_public,
                      &child) == TSS2_RC_SUCCESS) {
            (void)Esys_TR_GetTpmHandle(esys, child, &handle);
        }
        if (!keep_primary) {
            (void)Esys_FlushContext(esys, primary);
        }
        return handle;
    });
}

bool loaded(const std::vector<std::uint32_t>& list, std::uint32_t handle) {
    return std::find(list.begin(), list.end(), handle) != list.end();
}

// Through /dev/tpmrm0 a call that lost track of the TPM flushes only what
// the TPM gave it: the harness's /dev/tpmrm0, like the kernel's, would not
// stop it from flushing another client's object.
TEST_F(HostileTpm, ThroughTpmrm0AConfusedCallFlushesNothingItWasNotGiven) {
    const std::uint32_t other = leave_object_through_tpm0();
    ASSERT_NE(other, 0u);
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        const auto [target, command] = pick(all, seed);
        (void)damaged(*target, command, seed, swtpm::MutationKind::truncate);
        swtpm::reset_lockout();
        const auto now = swtpm::census().transient;
        ASSERT_NE(std::find(now.begin(), now.end(), other), now.end())
            << "seed " << seed << " (" << target->name << ") flushed an object another client left";
    }
    swtpm::flush_all();
}

// A flush whose answer is lost may or may not have flushed the session; the
// TPM hands a freed session handle straight out again. Through /dev/tpmrm0
// (sessions are not virtualised there) a second flush at close would flush
// whichever client's session now has that number.
TEST_F(HostileTpm, ThroughTpmrm0AFlushWhoseAnswerWasDamagedIsNotSentAgain) {
    for (swtpm::MutationKind kind : {swtpm::MutationKind::truncate, swtpm::MutationKind::size_lie,
                                     swtpm::MutationKind::garbage, swtpm::MutationKind::flip}) {
        SCOPED_TRACE(swtpm::mutation_name(kind));
        std::uint32_t theirs = 0;
        std::uint32_t ours = 0;
        {
            Result<TpmConnection> tpm = TpmConnection::open();
            ASSERT_TRUE(tpm) << tpm.error();
            Result<ESYS_TR> session = start_command_session(*tpm);
            ASSERT_TRUE(session) << session.error();
            ASSERT_EQ(Esys_TR_GetTpmHandle(tpm->esys(), *session, &ours), TSS2_RC_SUCCESS);
            swtpm::arm_mutation(TPM2_CC_FlushContext, 7, kind, 1);
            (void)tpm->flush(*session);
            swtpm::clear_mutations();
            // The TPM did flush it: the next client gets the same number.
            theirs = leave_session_through_tpm0();
            ASSERT_NE(theirs, 0u);
        }
        EXPECT_EQ(theirs, ours) << "the TPM did not hand the number out again: the case proves nothing";
        EXPECT_TRUE(loaded(swtpm::census().loaded_sessions, theirs)) << "our close flushed the other client's session";
        swtpm::flush_all();
    }
}

// Every handle on the TPM right now.
std::vector<std::uint32_t> loaded_now() {
    const swtpm::Census c = swtpm::census();
    std::vector<std::uint32_t> all = c.transient;
    all.insert(all.end(), c.loaded_sessions.begin(), c.loaded_sessions.end());
    all.insert(all.end(), c.saved_sessions.begin(), c.saved_sessions.end());
    return all;
}

// Whether the damage to an answer took away what the library needed to
// find the handle that answer created: the TPM made an object or session,
// and the answer the client got no longer says success with that handle.
bool damage_hid_a_handle(const std::vector<swtpm::WireRecord>& records) {
    for (const auto& record : records) {
        if (!record.mutation.empty() && record.tpm_response_code == 0u && record.tpm_response_handle &&
            (record.response_code != 0u || record.response_handle != record.tpm_response_handle)) {
            return true;
        }
    }
    return false;
}

// On /dev/tpm0 there is no resource manager, and nothing here flushes the
// TPM between cases: whatever a damaged call leaves stays for the next
// ones. (Only the dictionary-attack counter is reset: that protection is
// the TPM's own, and damaged HMACs count towards it.)
class HostileTpmRawDevice : public HostileFixture {
protected:
    HostileTpmRawDevice() : HostileFixture(swtpm::Node::tpm0) {}
};

// What the run without cleanup counts over its damaged calls.
struct CleanupTally {
    std::uint64_t misbehaved = 0;   // damaged calls that broke their contract
    std::uint64_t leftovers = 0;    // damaged calls that left a handle on the TPM
    std::uint64_t hidden = 0;       // damaged calls whose damage hid a created handle
    std::uint64_t unexplained = 0;  // leftovers although no such answer was damaged
    std::uint64_t next_failed = 0;  // undamaged calls right after a damaged one that failed

    std::uint64_t failures() const { return misbehaved + unexplained + next_failed; }
    double leftover_percent(std::uint64_t cases) const {
        return cases == 0 ? 0.0 : 100.0 * static_cast<double>(leftovers) / static_cast<double>(cases);
    }
    void print(std::uint64_t cases) const {
        std::printf(
            "hostile /dev/tpm0 without cleanup: %llu damaged calls\n"
            "  leftovers:  %llu calls (%.2f%%) left a handle on the TPM; the damage hid a created handle in "
            "%llu calls; unexplained leftovers: %llu\n"
            "  next calls: %llu of %llu undamaged calls right after a damaged one failed\n",
            static_cast<unsigned long long>(cases), static_cast<unsigned long long>(leftovers), leftover_percent(cases),
            static_cast<unsigned long long>(hidden), static_cast<unsigned long long>(unexplained),
            static_cast<unsigned long long>(next_failed), static_cast<unsigned long long>(cases));
    }
};

// The handles loaded now that were not in `before`.
std::vector<std::uint32_t> loaded_since(const std::vector<std::uint32_t>& before) {
    std::vector<std::uint32_t> left;
    for (std::uint32_t handle : loaded_now()) {
        if (!loaded(before, handle)) {
            left.push_back(handle);
        }
    }
    return left;
}

// One case of the run without cleanup: the call with `command`'s answer
// damaged, then the same call undamaged, counted into `tally`. A handle
// left behind is explained only by damage that hid it.
void damaged_then_undamaged(const Target& target, TPM2_CC command, std::uint64_t seed, CleanupTally& tally) {
    print_seed("hostile tpm0", seed, target, command);
    if (!std::getenv("TAVEK_KEEP_LOG")) {
        swtpm::clear_wire_log(swtpm::Node::tpm0);
    }
    const std::vector<std::uint32_t> before = loaded_now();
    const Call call = damaged(target, command, seed, swtpm::MutationKind::any);
    if (!well_behaved(target, call)) {
        ++tally.misbehaved;
        ADD_FAILURE() << "seed " << seed << " (" << target.name << "): status " << call.status << ", "
                      << call.events.size() << " events";
    }
    const bool destroyed = damage_hid_a_handle(swtpm::wire_log(swtpm::Node::tpm0));
    tally.hidden += destroyed;
    const std::vector<std::uint32_t> left = loaded_since(before);
    if (!left.empty()) {
        ++tally.leftovers;
        std::fprintf(stderr, "hostile tpm0 seed=%llu left %zu handle(s), first 0x%08x%s\n",
                     static_cast<unsigned long long>(seed), left.size(), left.front(),
                     destroyed ? " (the damage hid it)" : "");
        if (!destroyed) {
            ++tally.unexplained;
            ADD_FAILURE() << "seed " << seed << " (" << target.name << "): handles left although every answer "
                          << "that created one reached the library intact";
        }
    }
    swtpm::reset_lockout();
    const Call next = target.call();
    if (!next.ok() || !target.well_shaped(next.bytes)) {
        ++tally.next_failed;
        ADD_FAILURE() << "seed " << seed << " (" << target.name
                      << "): the undamaged call after it failed: " << next.error();
    }
}

TEST_F(HostileTpmRawDevice, NothingLeftBehindAndTheNextCallWorksWithoutAnyCleanup) {
    const std::uint64_t first = env_number("TAVEK_HOSTILE_FIRST", 1);
    const std::uint64_t cases = env_number("TAVEK_HOSTILE_CASES", 3000) / 5;
    CleanupTally tally;
    for (std::uint64_t seed = first; seed < first + cases && tally.failures() <= 20; ++seed) {
        const auto [target, command] = pick(all, seed);
        damaged_then_undamaged(*target, command, seed, tally);
    }
    tally.print(cases);
    EXPECT_EQ(tally.unexplained, 0u);
    EXPECT_EQ(tally.next_failed, 0u);
    EXPECT_LE(tally.leftover_percent(cases), 5.0) << "more than a few percent of damaged calls left something behind";
    swtpm::flush_all();  // measured; what the last cases hid is not the next test's business
}

// The kernel keeps another program's objects and sessions loaded after it
// closed /dev/tpm0; a damaged call that sweeps what it lost track of must
// spare them.
TEST_F(HostileTpmRawDevice, AnotherProgramsObjectAndSessionSurviveDamagedCalls) {
    const std::uint32_t object = leave_object_through_tpm0();
    const std::uint32_t session = leave_session_through_tpm0();
    ASSERT_NE(object, 0u);
    ASSERT_NE(session, 0u);
    unsigned swept_something = 0;
    for (std::uint64_t seed = 1; seed <= 100; ++seed) {
        const auto [target, command] = pick(all, seed);
        swtpm::clear_wire_log(swtpm::Node::tpm0);
        (void)damaged(*target, command, seed + 200000, swtpm::MutationKind::any);
        swtpm::reset_lockout();
        for (const auto& record : swtpm::wire_log(swtpm::Node::tpm0)) {
            swept_something += record.command_code == TPM2_CC_GetCapability && record.mutation.empty();
        }
        const swtpm::Census now = swtpm::census();
        ASSERT_TRUE(loaded(now.transient, object))
            << "seed " << seed << " (" << target->name << ") flushed an object another program left";
        ASSERT_TRUE(loaded(now.loaded_sessions, session))
            << "seed " << seed << " (" << target->name << ") flushed a session another program left";
    }
    // Each call lists the TPM twice at open; more means some closes swept.
    EXPECT_GT(swept_something, 2u * 100u) << "no damaged call ever swept: the test proves nothing";
    swtpm::flush_all();
}

TEST_F(HostileTpmRawDevice, TheTpmStaysUsableThroughHundredsOfDamagedCallsInARow) {
    const std::uint64_t first = env_number("TAVEK_HOSTILE_FIRST", 1) + 100000;
    const std::uint64_t cases = env_number("TAVEK_HOSTILE_CASES", 3000) / 10;
    for (std::uint64_t seed = first; seed < first + cases; ++seed) {
        const auto [target, command] = pick(all, seed);
        print_seed("hostile tpm0 run", seed, *target, command);
        const Call call = damaged(*target, command, seed, swtpm::MutationKind::any);
        EXPECT_TRUE(well_behaved(*target, call)) << "seed " << seed << " (" << target->name << ")";
        swtpm::reset_lockout();
    }
    const std::size_t left = loaded_now().size();
    unsigned usable = 0;
    for (const Target& target : all) {
        const Call call = target.call();
        usable += call.ok() && target.well_shaped(call.bytes);
        EXPECT_TRUE(call.ok()) << target.name << " after the run: " << call.error();
    }
    std::printf(
        "hostile /dev/tpm0 long run: %llu damaged calls in a row without cleanup; %zu handles left on "
        "the TPM; %u of %zu operations work afterwards\n",
        static_cast<unsigned long long>(cases), left, usable, all.size());
    EXPECT_EQ(usable, all.size()) << "the run wedged the TPM";
    swtpm::flush_all();
}

// Damage spread over whole answers (the harness's `spread`): a share of
// every call's answers, of any command, with bits flipped anywhere (the
// handle of a creating answer included), cut short or with a size that
// lies.
constexpr unsigned spread_percent = 15;

// How many damaged calls the spread-damage runs make: 400 by default,
// fewer when TAVEK_HOSTILE_CASES lowers the count (the sanitizer stage).
std::uint64_t spread_cases() { return env_number("TAVEK_HOSTILE_CASES", 3000) * 2 / 15; }

Call with_spread_damage(const Target& target, std::uint64_t seed) {
    swtpm::arm_spread_damage(spread_percent, seed);
    Call call = target.call();
    swtpm::clear_spread_damage();
    swtpm::reset_lockout();
    return call;
}

// Whether `handle` names the same TPM entity as `theirs`: a session by its
// index (the TPM lists a saved session with the HMAC type, whatever it is).
bool names(std::uint32_t handle, std::uint32_t theirs) {
    const bool sessions = handle >> 24 != TPM2_HT_TRANSIENT && theirs >> 24 != TPM2_HT_TRANSIENT;
    return sessions ? (handle & 0x00ffffff) == (theirs & 0x00ffffff) : handle == theirs;
}

TEST_F(HostileTpmRawDevice, WithDamageAnywhereAnotherProgramsObjectAndSessionsSurvive) {
    swtpm::flush_all();
    const std::uint32_t object = leave_object_through_tpm0();
    const std::uint32_t session = leave_session_through_tpm0();
    const std::uint32_t saved = leave_saved_session_through_tpm0();
    ASSERT_NE(object, 0u);
    ASSERT_NE(session, 0u);
    ASSERT_NE(saved, 0u);
    ASSERT_EQ(swtpm::census().saved_sessions, std::vector<std::uint32_t>{saved});
    unsigned handle_damaged = 0;
    unsigned named_theirs = 0;
    for (std::uint64_t n = 0; n < 200; ++n) {
        const Target& target = all[n % all.size()];
        swtpm::clear_wire_log(swtpm::Node::tpm0);
        const Call call = with_spread_damage(target, 300000 + 1000 * n);
        EXPECT_TRUE(well_behaved(target, call)) << "call " << n << " (" << target.name << ")";
        for (const auto& record : swtpm::wire_log(swtpm::Node::tpm0)) {
            if (record.tpm_response_handle && record.response_handle != record.tpm_response_handle) {
                ++handle_damaged;
                for (std::uint32_t theirs : {object, session, saved}) {
                    named_theirs += record.response_handle && names(*record.response_handle, theirs);
                }
            }
        }
        const swtpm::Census now = swtpm::census();
        ASSERT_TRUE(loaded(now.transient, object))
            << "call " << n << " (" << target.name << ") flushed an object another program left";
        ASSERT_TRUE(loaded(now.loaded_sessions, session))
            << "call " << n << " (" << target.name << ") flushed a session another program left";
        ASSERT_TRUE(loaded(now.saved_sessions, saved))
            << "call " << n << " (" << target.name << ") flushed a session another program saved";
    }
    const swtpm::Census end = swtpm::census();
    std::printf(
        "spread damage, 200 calls next to another program's handles: %u answers named another handle than "
        "the TPM gave, %u of them one of the other program's; %zu objects, %zu loaded and %zu saved sessions "
        "at the end\n",
        handle_damaged, named_theirs, end.transient.size(), end.loaded_sessions.size(), end.saved_sessions.size());
    EXPECT_GT(handle_damaged, 0u) << "no create answer named another handle: the test proves nothing";
    EXPECT_GT(named_theirs, 0u) << "no answer named the other program's handles: the test proves nothing";
    swtpm::flush_all();
}

TEST_F(HostileTpmRawDevice, WithDamageAnywhereFewIndependentCallsLeaveAHandle) {
    const std::uint64_t cases = spread_cases();
    std::uint64_t leaving = 0;
    for (std::uint64_t n = 0; n < cases; ++n) {
        const Target& target = all[n % all.size()];
        swtpm::flush_all();  // each call starts on a TPM that holds nothing
        const Call call = with_spread_damage(target, 400000 + 1000 * n);
        EXPECT_TRUE(well_behaved(target, call)) << "call " << n << " (" << target.name << ")";
        if (!loaded_now().empty()) {
            ++leaving;
            std::fprintf(stderr, "spread damage call %llu (%s) left %zu handle(s)\n",
                         static_cast<unsigned long long>(n), target.name, loaded_now().size());
        }
    }
    const double share = cases == 0 ? 0.0 : 100.0 * static_cast<double>(leaving) / static_cast<double>(cases);
    std::printf("spread damage, %llu independent calls: %llu (%.2f%%) left a handle\n",
                static_cast<unsigned long long>(cases), static_cast<unsigned long long>(leaving), share);
    EXPECT_LE(share, 5.0);
    swtpm::flush_all();
}

// How many seed bases the run in a row goes through: 2 by default,
// TAVEK_HOSTILE_BASES for the full campaign (20).
std::uint64_t seed_bases() { return env_number("TAVEK_HOSTILE_BASES", 2); }

TEST_F(HostileTpmRawDevice, WithDamageAnywhereInARowTheCleanCallsAfterwardsWork) {
    const std::uint64_t cases = spread_cases();
    const std::uint64_t bases = seed_bases();
    double worst = 0.0;
    for (std::uint64_t base = 0; base < bases; ++base) {
        // The first base is the one this test always had.
        const std::uint64_t seed_base = 500000 + 10000000 * base;
        swtpm::flush_all();
        for (std::uint64_t n = 0; n < cases; ++n) {
            const Target& target = all[n % all.size()];
            const Call call = with_spread_damage(target, seed_base + 1000 * n);
            EXPECT_TRUE(well_behaved(target, call)) << "base " << base << ", call " << n << " (" << target.name << ")";
        }
        const swtpm::Census after_damage = swtpm::census();
        std::uint64_t failed = 0;
        for (std::uint64_t n = 0; n < cases; ++n) {
            const Target& target = all[n % all.size()];
            const Call call = target.call();
            if (!call.ok() || !target.well_shaped(call.bytes)) {
                ++failed;
                std::fprintf(stderr, "base %llu: clean call %llu (%s) failed: %s\n",
                             static_cast<unsigned long long>(base), static_cast<unsigned long long>(n), target.name,
                             call.error().c_str());
            }
        }
        const double share = cases == 0 ? 0.0 : 100.0 * static_cast<double>(failed) / static_cast<double>(cases);
        worst = std::max(worst, share);
        std::printf(
            "spread damage, base %llu, %llu calls in a row without cleanup: %zu objects and %zu sessions left; "
            "%llu of %llu clean calls after them failed (%.2f%%)\n",
            static_cast<unsigned long long>(base), static_cast<unsigned long long>(cases),
            after_damage.transient.size(), after_damage.loaded_sessions.size() + after_damage.saved_sessions.size(),
            static_cast<unsigned long long>(failed), static_cast<unsigned long long>(cases), share);
        EXPECT_LE(share, 1.0) << "base " << base;
        // Nothing else is on this TPM: every session is the plug-in's.
        EXPECT_TRUE(after_damage.loaded_sessions.empty() && after_damage.saved_sessions.empty())
            << "base " << base << " left sessions of the plug-in's";
        EXPECT_TRUE(swtpm::census().loaded_sessions.empty()) << "base " << base;
    }
    std::printf("spread damage in a row, %llu bases: at most %.2f%% of the clean calls failed on a base\n",
                static_cast<unsigned long long>(bases), worst);
    swtpm::flush_all();
}

// Without the list of what is loaded nothing a call made could be told
// from another program's: the call stops before it makes anything.
TEST_F(HostileTpmRawDevice, WhenTheListOfLoadedHandlesIsAlwaysDamagedNoCallMakesAnything) {
    swtpm::flush_all();
    // Kinds of damage that always change the answer (a flip may undo itself,
    // a size may lie by nothing).
    const swtpm::MutationKind kinds[] = {swtpm::MutationKind::truncate, swtpm::MutationKind::extend,
                                         swtpm::MutationKind::garbage};
    for (std::uint64_t n = 0; n < 3 * all.size(); ++n) {
        const Target& target = all[n % all.size()];
        SCOPED_TRACE(std::string(target.name) + ", call " + std::to_string(n));
        swtpm::clear_wire_log(swtpm::Node::tpm0);
        swtpm::arm_mutation(TPM2_CC_GetCapability, 600000 + 100 * n, kinds[n % 3], 0);
        const Call call = target.call();
        swtpm::clear_mutations();
        EXPECT_FALSE(call.ok());
        EXPECT_NE(call.error().find("TPM context: cannot read the TPM's list of loaded handles"), std::string::npos)
            << call.error();
        const auto log = swtpm::wire_log(swtpm::Node::tpm0);
        EXPECT_EQ(log.size(), 5u) << "the list of transient objects, read five times";
        for (const auto& record : log) {
            EXPECT_EQ(record.command_code, TPM2_CC_GetCapability);
        }
        EXPECT_TRUE(loaded_now().empty());
    }
}

// Another program's own key that looks nothing like the plug-in's primary.
TPMT_PUBLIC unlike_template() {
    TPMT_PUBLIC area = another_programs_template();
    area.objectAttributes |= TPMA_OBJECT_NODA;
    return area;
}

// A TPM whose object slots are all taken, some or all by copies of the
// plug-in's storage primary (calls killed before they could flush): the
// next call flushes the copies, then works. Another program's object that
// is not made from the template, or not in the owner hierarchy, stays.
TEST_F(HostileTpmRawDevice, ATpmFullOfThePluginsPrimariesHealsAtTheNextCall) {
    struct Case {
        const char* name;
        unsigned foreign;  // other programs' objects; the rest of the slots are copies
        TPMT_PUBLIC area;  // of the foreign objects
        ESYS_TR hierarchy;
    };
    const Case cases[] = {
        {"three copies", 0, unlike_template(), ESYS_TR_RH_OWNER},
        {"a foreign object and two copies", 1, unlike_template(), ESYS_TR_RH_OWNER},
        {"the template in the endorsement hierarchy and two copies", 1, storage_primary_template(),
         ESYS_TR_RH_ENDORSEMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        swtpm::flush_all();
        // A session of another program's shows no public area: none is read.
        const std::uint32_t session = leave_session_through_tpm0();
        ASSERT_NE(session, 0u);
        std::vector<std::uint32_t> foreign;
        for (unsigned n = 0; n < c.foreign; ++n) {
            foreign.push_back(leave_object_through_tpm0(c.area, c.hierarchy));
            ASSERT_NE(foreign.back(), 0u);
        }
        // Copies of the storage primary until the TPM has no room for another.
        while (leave_object_through_tpm0(storage_primary_template()) != 0) {
        }
        ASSERT_EQ(swtpm::census().transient.size(), 3u) << "the TPM is not full: the case proves nothing";
        swtpm::clear_wire_log(swtpm::Node::tpm0);
        const Call call = signer_sign(in.signer, in.message);
        EXPECT_TRUE(call.ok()) << call.error();
        EXPECT_EQ(swtpm::census().transient, foreign);
        EXPECT_EQ(swtpm::census().loaded_sessions, std::vector<std::uint32_t>{session});
        unsigned read_public = 0;
        for (const auto& record : swtpm::wire_log(swtpm::Node::tpm0)) {
            read_public += record.command_code == TPM2_CC_ReadPublic;
        }
        EXPECT_EQ(read_public, 3u) << "one public area read for each object loaded before the call";
        EXPECT_TRUE(signer_create().ok()) << "the next call";
    }
    swtpm::flush_all();
}

// The lists of handles a call on /dev/tpm0 asked for, in order.
std::vector<std::uint32_t> handle_lists_asked(const std::vector<swtpm::WireRecord>& log) {
    std::vector<std::uint32_t> firsts;
    for (const auto& record : log) {
        if (record.command_code == TPM2_CC_GetCapability && record.capability == TPM2_CAP_HANDLES) {
            firsts.push_back(record.property.value_or(0));
        }
    }
    return firsts;
}

// A call that succeeds lists the TPM once, at open; one that fails sweeps
// at close, even when every answer reached the library intact (a TPM that
// refused a command that creates nothing).
TEST_F(HostileTpmRawDevice, OnlyACallInDoubtSweepsAtClose) {
    const std::vector<std::uint32_t> at_open = {TPM2_TRANSIENT_FIRST, TPM2_LOADED_SESSION_FIRST,
                                                TPM2_ACTIVE_SESSION_FIRST};
    std::vector<std::uint32_t> swept = at_open;
    swept.insert(swept.end(), {TPM2_TRANSIENT_FIRST, TPM2_LOADED_SESSION_FIRST});
    const std::vector<TPM2_CC> refused = {TPM2_CC_Create, TPM2_CC_Unseal, TPM2_CC_Create, TPM2_CC_ReadPublic,
                                          TPM2_CC_Sign,   TPM2_CC_Create, TPM2_CC_Quote,  TPM2_CC_NV_Read};
    ASSERT_EQ(refused.size(), all.size());
    for (std::size_t n = 0; n < all.size(); ++n) {
        const Target& target = all[n];
        SCOPED_TRACE(target.name);
        swtpm::flush_all();
        swtpm::clear_wire_log(swtpm::Node::tpm0);
        const Call clean = target.call();
        EXPECT_TRUE(clean.ok()) << clean.error();
        EXPECT_EQ(handle_lists_asked(swtpm::wire_log(swtpm::Node::tpm0)), at_open);

        swtpm::clear_wire_log(swtpm::Node::tpm0);
        swtpm::arm_fault({refused[n], 1, TPM2_RC_VALUE, swtpm::FaultMode::instead});
        const Call failed = target.call();
        swtpm::clear_faults();
        EXPECT_FALSE(failed.ok());
        EXPECT_EQ(handle_lists_asked(swtpm::wire_log(swtpm::Node::tpm0)), swept);
        EXPECT_TRUE(loaded_now().empty());
    }
}

// Only a TPM with no room for the primary gives up another program's
// primary made from the plug-in's template: a call that fails for any
// other cause leaves it.
TEST_F(HostileTpmRawDevice, ALookAlikePrimaryGoesOnlyWhenThereIsNoRoom) {
    swtpm::flush_all();
    const std::uint32_t lookalike = leave_object_through_tpm0();
    ASSERT_NE(lookalike, 0u);
    for (std::uint32_t rc : {TPM2_RC_VALUE, TPM2_RC_SESSION_MEMORY, TPM2_RC_MEMORY}) {
        SCOPED_TRACE(rc);
        swtpm::arm_fault({TPM2_CC_CreatePrimary, 1, rc, swtpm::FaultMode::instead});
        const Call call = seal(bytes_of("s"));
        swtpm::clear_faults();
        EXPECT_FALSE(call.ok());
        EXPECT_EQ(swtpm::census().transient, std::vector<std::uint32_t>{lookalike});
    }
    // A copy of the plug-in's own, and no room: both go, once each.
    ASSERT_NE(leave_object_through_tpm0(storage_primary_template()), 0u);
    swtpm::clear_wire_log(swtpm::Node::tpm0);
    swtpm::arm_fault({TPM2_CC_CreatePrimary, 1, TPM2_RC_OBJECT_MEMORY, swtpm::FaultMode::instead});
    const Call call = seal(bytes_of("s"));
    swtpm::clear_faults();
    EXPECT_TRUE(call.ok()) << call.error();
    EXPECT_TRUE(swtpm::census().transient.empty());
    unsigned read_public = 0;
    unsigned create_primary = 0;
    for (const auto& record : swtpm::wire_log(swtpm::Node::tpm0)) {
        read_public += record.command_code == TPM2_CC_ReadPublic;
        create_primary += record.command_code == TPM2_CC_CreatePrimary;
    }
    EXPECT_EQ(read_public, 2u) << "one public area read for each object loaded before the call";
    EXPECT_EQ(create_primary, 2u) << "the primary tried once more";
    swtpm::flush_all();
}

// What earlier calls of the plug-in left on /dev/tpm0, loaded again by
// anyone from a blob, is flushed by the next call that finds it; another
// program's object and session stay. Without that, the call below would
// find no slot for its child.
TEST_F(HostileTpmRawDevice, TheNextCallFlushesThePluginsOwnObjectsAndNothingElse) {
    struct Case {
        const char* name;
        std::function<std::uint32_t()> leave;
    };
    const Case cases[] = {
        {"a copy of the storage primary", [] { return leave_object_through_tpm0(storage_primary_template()); }},
        {"a child of it", [&] { return leave_child_through_tpm0(in.signer, false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        swtpm::flush_all();
        const std::uint32_t object = leave_object_through_tpm0();
        const std::uint32_t session = leave_session_through_tpm0();
        const std::uint32_t ours = c.leave();
        ASSERT_NE(object, 0u);
        ASSERT_NE(session, 0u);
        ASSERT_NE(ours, 0u);
        swtpm::clear_wire_log(swtpm::Node::tpm0);
        const Call call = signer_sign(in.signer, in.message);
        EXPECT_TRUE(call.ok()) << call.error();
        const swtpm::Census now = swtpm::census();
        EXPECT_EQ(now.transient, std::vector<std::uint32_t>{object});
        EXPECT_EQ(now.loaded_sessions, std::vector<std::uint32_t>{session});
        unsigned read_public = 0;
        for (const auto& record : swtpm::wire_log(swtpm::Node::tpm0)) {
            read_public += record.command_code == TPM2_CC_ReadPublic;
        }
        EXPECT_EQ(read_public, 2u) << "one public area read for each object loaded before the call";
    }
    // A TPM that holds nothing costs nothing.
    swtpm::flush_all();
    swtpm::clear_wire_log(swtpm::Node::tpm0);
    EXPECT_TRUE(signer_sign(in.signer, in.message).ok());
    for (const auto& record : swtpm::wire_log(swtpm::Node::tpm0)) {
        EXPECT_NE(record.command_code, TPM2_CC_ReadPublic);
    }
    swtpm::flush_all();
}

}  // namespace
}  // namespace tavek::testing
