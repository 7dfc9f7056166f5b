// SPDX-License-Identifier: Apache-2.0
// The tracking layer over a scripted inner TCTI: for each kind of command
// that creates or releases a handle, and each kind of answer a damaged or
// failing TPM can give, what the layer then holds and whether it knows it
// lost track.
#include <gtest/gtest.h>
#include <tss2/tss2_tpm2_types.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <openssl/sha.h>
#include <tss2/tss2_mu.h>

#include "backend/byte_cursor.hpp"
#include "backend/transport/handle_tracking_tcti.hpp"

namespace tavek {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put_be32(Bytes& out, std::uint32_t v) {
    out.resize(out.size() + 4);
    tavek::put_be32(out.data() + out.size() - 4, v);
}

// A header (tag, size, code) followed by `body`, with the size field
// saying `announced` (the real size unless a test wants it to lie).
Bytes message(std::uint32_t code, const Bytes& body, std::int64_t announced = -1) {
    Bytes out = {0x80, 0x01};
    put_be32(out, static_cast<std::uint32_t>(announced < 0 ? 10 + body.size() : announced));
    put_be32(out, code);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes be32_bytes(std::uint32_t v) {
    Bytes out;
    put_be32(out, v);
    return out;
}

// An inner TCTI that records every command and gives the scripted answers
// in order: bytes, or a TSS code instead of them.
struct ScriptedTcti {
    struct Answer {
        Bytes bytes;
        TSS2_RC rc = TSS2_RC_SUCCESS;
    };
    TSS2_TCTI_CONTEXT_COMMON_V2 common{};  // first: the context's address
    std::deque<Answer> answers;
    std::vector<Bytes> sent;

    ScriptedTcti() {
        common.v1.magic = 0x5343524950544544ULL;
        common.v1.version = 2;
        common.v1.transmit = [](TSS2_TCTI_CONTEXT* ctx, size_t size, const std::uint8_t* command) -> TSS2_RC {
            self(ctx).sent.emplace_back(command, command + size);
            return TSS2_RC_SUCCESS;
        };
        common.v1.receive = [](TSS2_TCTI_CONTEXT* ctx, size_t* size, std::uint8_t* response, std::int32_t) -> TSS2_RC {
            ScriptedTcti& t = self(ctx);
            if (t.answers.empty()) {
                return TSS2_TCTI_RC_IO_ERROR;
            }
            const Answer answer = t.answers.front();
            t.answers.pop_front();
            if (answer.rc != TSS2_RC_SUCCESS) {
                return answer.rc;
            }
            std::copy(answer.bytes.begin(), answer.bytes.end(), response);
            *size = answer.bytes.size();
            return TSS2_RC_SUCCESS;
        };
    }
    static ScriptedTcti& self(TSS2_TCTI_CONTEXT* ctx) { return *reinterpret_cast<ScriptedTcti*>(ctx); }
    TSS2_TCTI_CONTEXT* context() { return reinterpret_cast<TSS2_TCTI_CONTEXT*>(&common); }
    unsigned flushes_sent() const {
        unsigned n = 0;
        for (const Bytes& command : sent) {
            n += command.size() >= 10 && command[9] == (TPM2_CC_FlushContext & 0xff) &&
                 command[8] == ((TPM2_CC_FlushContext >> 8) & 0xff);
        }
        return n;
    }
};

// One command and its answer through the tracking layer, as ESAPI sends it.
void send_and_receive(HandleTrackingTcti& tracker, const Bytes& command) {
    ASSERT_EQ(Tss2_Tcti_Transmit(tracker.context(), command.size(), command.data()), TSS2_RC_SUCCESS);
    Bytes buffer(4096);
    size_t size = buffer.size();
    (void)Tss2_Tcti_Receive(tracker.context(), &size, buffer.data(), TSS2_TCTI_TIMEOUT_BLOCK);
}

enum class AnswerKind { success, error_code, truncated, length_lies, unreceived };

const char* name_of(AnswerKind kind) {
    switch (kind) {
        case AnswerKind::success: return "success";
        case AnswerKind::error_code: return "error code";
        case AnswerKind::truncated: return "truncated";
        case AnswerKind::length_lies: return "header length lying";
        case AnswerKind::unreceived: return "unreceived";
    }
    return "?";
}

// The answer of `kind` to a command whose successful answer carries
// `handle` (0: none) after its header.
ScriptedTcti::Answer answer(AnswerKind kind, std::uint32_t handle) {
    const Bytes body = handle == 0 ? Bytes{} : be32_bytes(handle);
    switch (kind) {
        case AnswerKind::success: return {message(TPM2_RC_SUCCESS, body)};
        case AnswerKind::error_code: return {message(TPM2_RC_FAILURE, {})};
        case AnswerKind::truncated: return {Bytes{0x80, 0x01, 0x00, 0x00, 0x00}};
        case AnswerKind::length_lies:
            return {message(TPM2_RC_SUCCESS, body, static_cast<std::int64_t>(body.size()) + 14)};
        case AnswerKind::unreceived: return {{}, TSS2_TCTI_RC_IO_ERROR};
    }
    return {};
}

constexpr AnswerKind all_kinds[] = {AnswerKind::success, AnswerKind::error_code, AnswerKind::truncated,
                                    AnswerKind::length_lies, AnswerKind::unreceived};

struct Creating {
    const char* name;
    TPM2_CC code;
    std::uint32_t handle;
};

TEST(HandleTracking, ACreatedHandleIsHeldOnlyFromAnIntactSuccessAndAnythingElseLosesTrack) {
    for (const Creating& c :
         {Creating{"CreatePrimary", TPM2_CC_CreatePrimary, 0x80000000}, Creating{"Load", TPM2_CC_Load, 0x80000001},
          Creating{"StartAuthSession", TPM2_CC_StartAuthSession, 0x02000000}}) {
        for (AnswerKind kind : all_kinds) {
            SCOPED_TRACE(std::string(c.name) + ", " + name_of(kind));
            ScriptedTcti inner;
            HandleTrackingTcti tracker(inner.context());
            inner.answers.push_back(answer(kind, c.handle));
            send_and_receive(tracker, message(c.code, {}));
            const bool intact = kind == AnswerKind::success;
            EXPECT_EQ(tracker.held(), intact ? std::vector<TPM2_HANDLE>{c.handle} : std::vector<TPM2_HANDLE>{});
            EXPECT_EQ(tracker.lost_track(), !intact);
        }
    }
}

// A TPM or a resource manager answers with codes of their own layers. A
// code of a layer that runs in this process can only be damage; passed on,
// ESAPI would take it for its own failure (a memory code ends the host).
TEST(HandleTracking, AnAnswerCodeOfAnInProcessLayerIsAMalformedAnswer) {
    struct Case {
        const char* name;
        std::uint32_t code;
        bool passed_on;
    };
    for (const Case& c :
         {Case{"TPM success", TPM2_RC_SUCCESS, true}, Case{"TPM failure", TPM2_RC_FAILURE, true},
          Case{"kernel resource manager", 0x000B0143, true}, Case{"resource manager, TPM layer", 0x000C0922, true},
          Case{"feature layer memory", 0x00060017, false}, Case{"ESAPI memory", 0x00070017, false},
          Case{"SAPI memory", 0x00080017, false}, Case{"MU memory", 0x00090017, false},
          Case{"TCTI memory", 0x000A0017, false}, Case{"ESAPI, any code", 0x00070001, false}}) {
        SCOPED_TRACE(c.name);
        ScriptedTcti inner;
        HandleTrackingTcti tracker(inner.context());
        inner.answers.push_back({message(c.code, {})});
        const Bytes command = message(TPM2_CC_GetRandom, {0x00, 0x08});
        ASSERT_EQ(Tss2_Tcti_Transmit(tracker.context(), command.size(), command.data()), TSS2_RC_SUCCESS);
        Bytes buffer(4096);
        size_t size = buffer.size();
        const TSS2_RC rc = Tss2_Tcti_Receive(tracker.context(), &size, buffer.data(), TSS2_TCTI_TIMEOUT_BLOCK);
        EXPECT_EQ(rc, c.passed_on ? TSS2_RC_SUCCESS : TSS2_TCTI_RC_MALFORMED_RESPONSE);
        EXPECT_EQ(tracker.lost_track(), !c.passed_on);
    }
}

// A TPM gives a number only while it is free: a second intact answer that
// names a handle already held hides what the command really made.
TEST(HandleTracking, AnAnswerNamingAHandleAlreadyHeldLosesTrack) {
    ScriptedTcti inner;
    HandleTrackingTcti tracker(inner.context());
    inner.answers.push_back(answer(AnswerKind::success, 0x80000000));
    send_and_receive(tracker, message(TPM2_CC_CreatePrimary, {}));
    ASSERT_FALSE(tracker.lost_track());
    inner.answers.push_back(answer(AnswerKind::success, 0x80000000));
    send_and_receive(tracker, message(TPM2_CC_Load, {}));
    EXPECT_EQ(tracker.held(), std::vector<TPM2_HANDLE>{0x80000000});
    EXPECT_TRUE(tracker.lost_track());
}

TEST(HandleTracking, AFlushThatWentOutReleasesItsHandleWhateverTheAnswerAndOnlySuccessKeepsTrack) {
    for (std::uint32_t handle : {0x80000000u, 0x02000000u}) {
        for (AnswerKind kind : all_kinds) {
            SCOPED_TRACE(std::to_string(handle) + ", " + name_of(kind));
            ScriptedTcti inner;
            HandleTrackingTcti tracker(inner.context());
            inner.answers.push_back(answer(AnswerKind::success, handle));
            send_and_receive(
                tracker,
                message(handle >> 24 == TPM2_HT_TRANSIENT ? TPM2_CC_CreatePrimary : TPM2_CC_StartAuthSession, {}));
            ASSERT_EQ(tracker.held().size(), 1u);

            inner.answers.push_back(answer(kind, 0));
            send_and_receive(tracker, message(TPM2_CC_FlushContext, be32_bytes(handle)));
            EXPECT_TRUE(tracker.held().empty()) << "a flush that went out must never be sent again";
            EXPECT_EQ(tracker.lost_track(), kind != AnswerKind::success);
            EXPECT_EQ(tracker.flushes_sent(), 1u);

            // The close sends nothing more for it.
            const std::size_t before = inner.sent.size();
            EXPECT_TRUE(tracker.flush_leftovers(false));
            EXPECT_EQ(inner.sent.size(), before);
        }
    }
}

// What the TPM gave and nobody flushed goes out at close, once, whatever
// that flush's answer.
TEST(HandleTracking, TheCloseFlushesWhatIsHeldOnce) {
    for (AnswerKind kind : all_kinds) {
        SCOPED_TRACE(name_of(kind));
        ScriptedTcti inner;
        HandleTrackingTcti tracker(inner.context());
        inner.answers.push_back(answer(AnswerKind::success, 0x80000001));
        send_and_receive(tracker, message(TPM2_CC_Load, {}));
        tracker.closing();
        inner.answers.push_back(answer(kind, 0));
        (void)tracker.flush_leftovers(false);
        EXPECT_EQ(inner.flushes_sent(), 1u);
        EXPECT_TRUE(tracker.held().empty());
        (void)tracker.flush_leftovers(false);
        EXPECT_EQ(inner.flushes_sent(), 1u) << "flushed twice";
    }
}

// A damaged answer to one of the close's flushes was still read whole: the
// close goes on with the rest on the same descriptor. Only an answer the
// device failed to deliver leaves the rest for a fresh one.
TEST(HandleTracking, TheCloseGoesOnAfterADamagedFlushAnswer) {
    for (AnswerKind kind : all_kinds) {
        SCOPED_TRACE(name_of(kind));
        ScriptedTcti inner;
        HandleTrackingTcti tracker(inner.context());
        inner.answers.push_back(answer(AnswerKind::success, 0x80000000));
        send_and_receive(tracker, message(TPM2_CC_CreatePrimary, {}));
        inner.answers.push_back(answer(AnswerKind::success, 0x80000001));
        send_and_receive(tracker, message(TPM2_CC_Load, {}));
        tracker.closing();
        inner.answers.push_back(answer(kind, 0));
        inner.answers.push_back(answer(AnswerKind::success, 0));
        const bool delivered = kind != AnswerKind::unreceived;
        EXPECT_EQ(tracker.flush_leftovers(false), delivered);
        EXPECT_EQ(inner.flushes_sent(), delivered ? 2u : 1u);
        EXPECT_EQ(tracker.held().size(), delivered ? 0u : 1u) << "what did not go out is still held";
        EXPECT_EQ(tracker.lost_track(), kind != AnswerKind::success);
    }
}

// The answer to TPM2_GetCapability(TPM2_CAP_HANDLES): moreData, the
// capability, the count (as given, to let it lie) and the handles.
Bytes handle_list(const std::vector<std::uint32_t>& handles, std::int64_t count = -1, std::uint8_t more = 0) {
    Bytes body = {more};
    put_be32(body, TPM2_CAP_HANDLES);
    put_be32(body, static_cast<std::uint32_t>(count < 0 ? static_cast<std::int64_t>(handles.size()) : count));
    for (std::uint32_t h : handles) {
        put_be32(body, h);
    }
    return message(TPM2_RC_SUCCESS, body);
}

// The answers of a clean TPM to the lists a snapshot reads: transient
// objects, loaded sessions, saved sessions. A list that names handles is
// read twice, an empty one once.
void answer_lists(ScriptedTcti& inner, const std::vector<std::vector<std::uint32_t>>& lists) {
    for (const auto& list : lists) {
        for (int reads = list.empty() ? 1 : 2; reads > 0; --reads) {
            inner.answers.push_back({handle_list(list)});
        }
    }
}

// A tracker whose snapshot holds another program's object, loaded session
// and saved session.
struct WithSnapshot {
    static constexpr std::uint32_t object = 0x80000000;
    static constexpr std::uint32_t session = 0x02000000;
    static constexpr std::uint32_t saved = 0x02000001;
    ScriptedTcti inner;
    HandleTrackingTcti tracker{inner.context()};
    WithSnapshot() {
        answer_lists(inner, {{object}, {session}, {saved}});
        EXPECT_TRUE(tracker.take_snapshot());
        EXPECT_EQ(inner.sent.size(), 6u);
        inner.sent.clear();
    }
};

// A damaged answer can name a handle that was loaded before the call: it
// is never taken for this call's, and nothing flushes it.
TEST(HandleTracking, AHandleInTheSnapshotIsNeverThisCallsAndIsNeverFlushed) {
    for (const Creating& c :
         {Creating{"CreatePrimary", TPM2_CC_CreatePrimary, WithSnapshot::object},
          Creating{"StartAuthSession", TPM2_CC_StartAuthSession, WithSnapshot::session},
          Creating{"StartAuthSession, a saved session", TPM2_CC_StartAuthSession, WithSnapshot::saved},
          // The TPM lists a saved policy session with the HMAC type.
          Creating{"StartAuthSession, a saved session typed policy", TPM2_CC_StartAuthSession, 0x03000001}}) {
        SCOPED_TRACE(c.name);
        WithSnapshot t;
        t.inner.answers.push_back(answer(AnswerKind::success, c.handle));
        send_and_receive(t.tracker, message(c.code, {}));
        EXPECT_TRUE(t.tracker.held().empty());
        EXPECT_TRUE(t.tracker.lost_track());
        // ESAPI, misled the same way, may try to flush it: it never goes out.
        const Bytes flush = message(TPM2_CC_FlushContext, be32_bytes(c.handle));
        EXPECT_NE(Tss2_Tcti_Transmit(t.tracker.context(), flush.size(), flush.data()), TSS2_RC_SUCCESS);
        // Nor does the close's sweep touch it; it lists the TPM once more
        // (what is saved stays saved: it is not listed again).
        t.tracker.closing();
        answer_lists(t.inner, {{WithSnapshot::object, 0x80000001}, {WithSnapshot::session}});
        t.inner.answers.push_back(answer(AnswerKind::success, 0));
        EXPECT_TRUE(t.tracker.flush_leftovers(true));
        ASSERT_EQ(t.inner.flushes_sent(), 1u) << "the sweep flushes exactly what the call made";
        EXPECT_EQ(t.inner.sent.back(), message(TPM2_CC_FlushContext, be32_bytes(0x80000001)));
    }
}

// The snapshot is taken only from lists read whole, each read until two
// reads agree, at most five times; a list that never does leaves the call
// without one.
TEST(HandleTracking, EachListOfTheSnapshotIsReadUntilTwoReadsAgree) {
    struct Case {
        const char* name = nullptr;
        ScriptedTcti::Answer damaged;
    };
    Bytes other_capability = handle_list({0x80000000});
    // The same bytes read as a list of command codes.
    other_capability[14] = TPM2_CAP_PP_COMMANDS;  // the capability's last byte
    const Case cases[] = {
        {"an error code", {message(TPM2_RC_FAILURE, {})}},
        {"cut short", {Bytes{0x80, 0x01, 0x00, 0x00}}},
        {"more data to come", {handle_list({0x80000000}, -1, 1)}},
        {"a count larger than the list", {handle_list({0x80000000}, 2)}},
        {"a count smaller than the list", {handle_list({0x80000000, 0x80000001}, 1)}},
        {"out of order", {handle_list({0x80000001, 0x80000000})}},
        {"twice the same handle", {handle_list({0x80000001, 0x80000001})}},
        {"outside the range asked for", {handle_list({0x81000000})}},
        {"a session among the objects", {handle_list({0x80000000, 0x02000001})}},
        {"a capability of another kind", {other_capability}},
        {"a bare header", {message(TPM2_RC_SUCCESS, {}, 10)}},
        // Taken whole by the device although no TPM's: the device can go on.
        {"shorter than a header", {{}, TSS2_TCTI_RC_GENERAL_FAILURE}},
    };
    const Bytes objects = handle_list({0x80000000, 0x80000002});
    const Bytes sessions = handle_list({0x02000000, 0x03000001, 0x02000002});
    const Bytes saved = handle_list({0x02000003});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (unsigned damaged = 1; damaged <= 3; ++damaged) {
            // Damaged reads, then two that agree.
            ScriptedTcti inner;
            HandleTrackingTcti tracker(inner.context());
            for (unsigned n = 0; n < damaged; ++n) {
                inner.answers.push_back(c.damaged);
            }
            inner.answers.insert(inner.answers.end(), {{objects}, {objects}, {sessions}, {sessions}, {saved}, {saved}});
            EXPECT_TRUE(tracker.take_snapshot()) << damaged << " damaged reads";
            EXPECT_EQ(inner.sent.size(), damaged + 6);
            EXPECT_TRUE(tracker.snapshot_has_objects());
        }
        {
            // Read alike every time, the damage still never counts.
            ScriptedTcti inner;
            HandleTrackingTcti tracker(inner.context());
            for (int n = 0; n < 6; ++n) {
                inner.answers.push_back(c.damaged);
            }
            EXPECT_FALSE(tracker.take_snapshot());
            EXPECT_EQ(inner.sent.size(), 5u) << "five reads, no more";
        }
    }
    {
        // A session list that names an object, read twice alike.
        ScriptedTcti inner;
        HandleTrackingTcti tracker(inner.context());
        inner.answers.push_back({handle_list({})});
        for (int n = 0; n < 5; ++n) {
            inner.answers.push_back({handle_list({0x02000000, 0x80000001})});
        }
        EXPECT_FALSE(tracker.take_snapshot());
        EXPECT_EQ(inner.sent.size(), 6u);
    }
    {
        // An answer the device could not deliver leaves it waiting for the
        // rest: nothing more can go out.
        ScriptedTcti inner;
        HandleTrackingTcti tracker(inner.context());
        inner.answers.push_back({{}, TSS2_TCTI_RC_IO_ERROR});
        EXPECT_FALSE(tracker.take_snapshot());
        EXPECT_EQ(inner.sent.size(), 1u);
    }
    {
        // The sessions' lists get the same chances; an empty list is read once.
        ScriptedTcti inner;
        HandleTrackingTcti tracker(inner.context());
        inner.answers.push_back({handle_list({})});
        inner.answers.push_back({handle_list({0x02000001, 0x02000000})});
        inner.answers.insert(inner.answers.end(), {{handle_list({0x02000000})}, {handle_list({0x02000000})}});
        inner.answers.push_back({handle_list({})});
        EXPECT_TRUE(tracker.take_snapshot());
        EXPECT_FALSE(tracker.snapshot_has_objects());
        EXPECT_EQ(inner.sent.size(), 5u);
        const std::uint32_t firsts[] = {TPM2_TRANSIENT_FIRST, TPM2_LOADED_SESSION_FIRST, TPM2_LOADED_SESSION_FIRST,
                                        TPM2_LOADED_SESSION_FIRST, TPM2_ACTIVE_SESSION_FIRST};
        for (std::size_t i = 0; i < inner.sent.size(); ++i) {
            EXPECT_EQ(inner.sent[i],
                      message(TPM2_CC_GetCapability,
                              [&] {
                                  Bytes b = be32_bytes(TPM2_CAP_HANDLES);
                                  for (std::uint32_t v : {firsts[i], std::uint32_t{TPM2_MAX_CAP_HANDLES}}) {
                                      put_be32(b, v);
                                  }
                                  return b;
                              }()))
                << "read " << i;
        }
    }
    {
        // A flipped bit can leave a list that looks whole: a list that names
        // handles counts only when two reads agree, not necessarily in a row.
        const Bytes flips[] = {handle_list({0x80000000, 0x80000003}), handle_list({0x80000001, 0x80000002}),
                               handle_list({0x80000000, 0x80000006}), handle_list({0x80000004})};
        {
            ScriptedTcti inner;
            HandleTrackingTcti tracker(inner.context());
            inner.answers.insert(inner.answers.end(), {{flips[0]}, {objects}, {flips[1]}, {flips[2]}, {flips[3]}});
            EXPECT_FALSE(tracker.take_snapshot());
            EXPECT_EQ(inner.sent.size(), 5u);
        }
        {
            ScriptedTcti inner;
            HandleTrackingTcti tracker(inner.context());
            inner.answers.insert(inner.answers.end(), {{flips[0]}, {objects}, {flips[1]}, {objects}});
            answer_lists(inner, {{}, {}});
            EXPECT_TRUE(tracker.take_snapshot());
            EXPECT_EQ(inner.sent.size(), 6u);
            EXPECT_TRUE(tracker.snapshot_has_objects());
            // What the snapshot holds is what the agreeing reads said.
            inner.answers.push_back(answer(AnswerKind::success, 0x80000002));
            send_and_receive(tracker, message(TPM2_CC_Load, {}));
            EXPECT_TRUE(tracker.held().empty());
            inner.answers.push_back(answer(AnswerKind::success, 0x80000003));
            send_and_receive(tracker, message(TPM2_CC_Load, {}));
            EXPECT_EQ(tracker.held(), std::vector<TPM2_HANDLE>{0x80000003});
        }
    }
}

// An answer that names a handle of the wrong kind is damaged: what the
// command made is unknown.
TEST(HandleTracking, AnAnswerNamingAHandleOfTheWrongKindLosesTrack) {
    struct Case {
        TPM2_CC code;
        std::uint32_t handle;
        bool taken;
    };
    const Case cases[] = {
        {TPM2_CC_CreatePrimary, 0x02000000, false},
        {TPM2_CC_CreatePrimary, 0x03000000, false},
        {TPM2_CC_Load, 0x02000001, false},
        {TPM2_CC_LoadExternal, 0x02000001, false},
        {TPM2_CC_CreateLoaded, 0x03000001, false},
        {TPM2_CC_HMAC_Start, 0x02000000, false},
        {TPM2_CC_HashSequenceStart, 0x02000000, false},
        {TPM2_CC_StartAuthSession, 0x80000000, false},
        {TPM2_CC_StartAuthSession, 0x81000000, false},
        {TPM2_CC_CreatePrimary, 0x81000000, false},
        {TPM2_CC_ContextLoad, 0x80000000, true},
        {TPM2_CC_ContextLoad, 0x02000000, true},
        {TPM2_CC_ContextLoad, 0x03000000, true},
        {TPM2_CC_ContextLoad, 0x40000001, false},
        {TPM2_CC_StartAuthSession, 0x03000000, true},
        {TPM2_CC_LoadExternal, 0x80000002, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " answering " + std::to_string(c.handle));
        ScriptedTcti inner;
        HandleTrackingTcti tracker(inner.context());
        inner.answers.push_back(answer(AnswerKind::success, c.handle));
        send_and_receive(tracker, message(c.code, {}));
        EXPECT_EQ(tracker.held(), c.taken ? std::vector<TPM2_HANDLE>{c.handle} : std::vector<TPM2_HANDLE>{});
        EXPECT_EQ(tracker.lost_track(), !c.taken);
    }
}

// Doubt from outside (a failed call) makes the close sweep what is not in
// the snapshot; without it a clean close lists nothing.
TEST(HandleTracking, TheCloseSweepsWhenInDoubt) {
    for (bool in_doubt : {false, true}) {
        SCOPED_TRACE(in_doubt ? "in doubt" : "clean");
        WithSnapshot t;
        if (in_doubt) {
            t.tracker.doubt();
        }
        t.tracker.closing();
        answer_lists(t.inner, {{WithSnapshot::object, 0x80000001}, {WithSnapshot::session, 0x02000002}});
        t.inner.answers.push_back(answer(AnswerKind::success, 0));
        t.inner.answers.push_back(answer(AnswerKind::success, 0));
        EXPECT_TRUE(t.tracker.flush_leftovers(true));
        if (!in_doubt) {
            EXPECT_TRUE(t.inner.sent.empty());
            continue;
        }
        EXPECT_EQ(t.inner.flushes_sent(), 2u);
        EXPECT_EQ(t.inner.sent[t.inner.sent.size() - 2], message(TPM2_CC_FlushContext, be32_bytes(0x80000001)));
        EXPECT_EQ(t.inner.sent.back(), message(TPM2_CC_FlushContext, be32_bytes(0x02000002)));
    }
}

// The sweep reads each list until two reads agree, like the snapshot, and
// flushes whatever any whole read named beyond the snapshot: two damaged
// reads of a list, or reads that never agree, leave nothing of this call's.
TEST(HandleTracking, TheSweepFlushesWhatAnyWholeReadNamed) {
    const Bytes objects = handle_list({WithSnapshot::object, 0x80000001});
    const Bytes flipped = handle_list({WithSnapshot::object, 0x80000003});
    const Bytes failed = message(TPM2_RC_FAILURE, {});
    struct Case {
        const char* name;
        std::vector<ScriptedTcti::Answer> reads;  // of the objects' list
        std::vector<std::uint32_t> flushed;
    };
    const Case cases[] = {
        {"agreeing after damage", {{failed}, {flipped}, {objects}, {objects}}, {0x80000003, 0x80000001}},
        {"never agreeing", {{failed}, {objects}, {failed}, {flipped}, {failed}}, {0x80000001, 0x80000003}},
        {"one whole read of five", {{failed}, {failed}, {objects}, {failed}, {failed}}, {0x80000001}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WithSnapshot t;
        t.tracker.doubt();
        t.tracker.closing();
        t.inner.answers.insert(t.inner.answers.end(), c.reads.begin(), c.reads.end());
        answer_lists(t.inner, {{WithSnapshot::session}});
        for (std::size_t n = 0; n < c.flushed.size(); ++n) {
            t.inner.answers.push_back(answer(AnswerKind::success, 0));
        }
        EXPECT_TRUE(t.tracker.flush_leftovers(true));
        EXPECT_EQ(t.inner.sent.size(), c.reads.size() + 2 + c.flushed.size());
        std::vector<std::uint32_t> flushed;
        for (const Bytes& command : t.inner.sent) {
            if (command.size() == 14 && command[9] == (TPM2_CC_FlushContext & 0xff)) {
                flushed.push_back(static_cast<std::uint32_t>(command[10]) << 24 | command[11] << 16 | command[12] << 8 |
                                  command[13]);
            }
        }
        EXPECT_EQ(flushed, c.flushed);
    }
}

// A command's authorization area with one session: handle, empty nonce,
// attributes, empty hmac.
Bytes with_session(std::uint32_t code, const std::vector<std::uint32_t>& handles, std::uint32_t session,
                   std::uint8_t attributes) {
    Bytes body;
    for (std::uint32_t h : handles) {
        put_be32(body, h);
    }
    put_be32(body, 9);
    put_be32(body, session);
    body.insert(body.end(), {0x00, 0x00, attributes, 0x00, 0x00});
    Bytes out = message(code, body);
    out[0] = 0x80;
    out[1] = 0x02;  // TPM2_ST_SESSIONS
    return out;
}

// Handles the TPM releases itself on success leave the record: the TPM
// may hand the number to anyone at once.
TEST(HandleTracking, WhatASuccessfulAnswerReleasesIsForgotten) {
    constexpr std::uint32_t sequence = 0x80000001;
    constexpr std::uint32_t session = 0x02000001;
    struct Case {
        const char* name;
        TPM2_CC start;         // the command that made the handle
        std::uint32_t handle;  // what it made
        Bytes command;         // the command that may release it
        bool released;         // on a successful answer
    };
    const Case cases[] = {
        {"SequenceComplete", TPM2_CC_HashSequenceStart, sequence,
         with_session(TPM2_CC_SequenceComplete, {sequence}, TPM2_RS_PW, 0x00), true},
        {"EventSequenceComplete", TPM2_CC_HMAC_Start, sequence,
         with_session(TPM2_CC_EventSequenceComplete, {0x00000010, sequence}, TPM2_RS_PW, 0x00), true},
        {"SequenceUpdate", TPM2_CC_HashSequenceStart, sequence,
         with_session(TPM2_CC_SequenceUpdate, {sequence}, TPM2_RS_PW, 0x00), false},
        {"a session with continueSession clear", TPM2_CC_StartAuthSession, session,
         with_session(TPM2_CC_Unseal, {0x80000000}, session, TPMA_SESSION_DECRYPT), true},
        {"a session with continueSession set", TPM2_CC_StartAuthSession, session,
         with_session(TPM2_CC_Unseal, {0x80000000}, session, TPMA_SESSION_CONTINUESESSION), false},
        {"a session of TPM2_Create", TPM2_CC_StartAuthSession, session,
         with_session(TPM2_CC_Create, {0x80000000}, session, 0x00), true},
        {"a session after two handles", TPM2_CC_StartAuthSession, session,
         with_session(TPM2_CC_PolicySecret, {TPM2_RH_ENDORSEMENT, 0x03000000}, session, 0x00), true},
    };
    for (const Case& c : cases) {
        for (AnswerKind kind : all_kinds) {
            SCOPED_TRACE(std::string(c.name) + ", " + name_of(kind));
            ScriptedTcti inner;
            HandleTrackingTcti tracker(inner.context());
            inner.answers.push_back(answer(AnswerKind::success, c.handle));
            send_and_receive(tracker, message(c.start, {}));
            ASSERT_EQ(tracker.held(), std::vector<TPM2_HANDLE>{c.handle});
            inner.answers.push_back(answer(kind, 0));
            send_and_receive(tracker, c.command);
            const bool gone = c.released && kind == AnswerKind::success;
            EXPECT_EQ(tracker.held(), gone ? std::vector<TPM2_HANDLE>{} : std::vector<TPM2_HANDLE>{c.handle});
        }
    }
}

// nameAlg SHA-256 followed by SHA-256(left || right): how the TPM chains
// a qualified name from its parent's and its own name.
Bytes chained(const Bytes& left, const Bytes& right) {
    Bytes both = left;
    both.insert(both.end(), right.begin(), right.end());
    Bytes out = {0x00, 0x0b};
    out.resize(2 + SHA256_DIGEST_LENGTH);
    SHA256(both.data(), both.size(), out.data() + 2);
    return out;
}

TPM2B_NAME as_name(const Bytes& bytes) {
    TPM2B_NAME name{};
    name.size = static_cast<UINT16>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), name.name);
    return name;
}

// TPM2_ReadPublic's answer: a public area, its name and qualified name.
Bytes read_public_answer(const Bytes& name, const Bytes& qualified) {
    TPM2B_PUBLIC area{};
    area.publicArea.type = TPM2_ALG_KEYEDHASH;
    area.publicArea.nameAlg = TPM2_ALG_SHA256;
    area.publicArea.parameters.keyedHashDetail.scheme.scheme = TPM2_ALG_NULL;
    Bytes body(4096);
    size_t offset = 0;
    const TPM2B_NAME n = as_name(name);
    const TPM2B_NAME q = as_name(qualified);
    EXPECT_EQ(Tss2_MU_TPM2B_PUBLIC_Marshal(&area, body.data(), body.size(), &offset), TSS2_RC_SUCCESS);
    EXPECT_EQ(Tss2_MU_TPM2B_NAME_Marshal(&n, body.data(), body.size(), &offset), TSS2_RC_SUCCESS);
    EXPECT_EQ(Tss2_MU_TPM2B_NAME_Marshal(&q, body.data(), body.size(), &offset), TSS2_RC_SUCCESS);
    body.resize(offset);
    return message(TPM2_RC_SUCCESS, body);
}

// Of what was loaded before the call, only the plug-in's own objects are
// flushed: the storage primary (same name) and its children (the qualified
// name of a child of that primary under the owner hierarchy).
TEST(HandleTracking, TheSnapshotsOwnLeftoversAreFlushedAndNothingElse) {
    const Bytes primary = chained(Bytes{0x00}, Bytes{0x01});  // any SHA-256 name
    const Bytes primary_qualified = chained(be32_bytes(TPM2_RH_OWNER), primary);
    const Bytes child = chained(Bytes{0x02}, Bytes{0x03});
    const Bytes stranger = chained(Bytes{0x04}, Bytes{0x05});
    ScriptedTcti inner;
    HandleTrackingTcti tracker(inner.context());
    answer_lists(inner, {{0x80000000, 0x80000001, 0x80000002, 0x80000003}, {0x02000000}, {}});
    ASSERT_TRUE(tracker.take_snapshot());
    inner.sent.clear();
    // 0x80000000: a copy of the primary; 0x80000001: its child;
    // 0x80000002: another primary's child; 0x80000003: a child's child.
    inner.answers.push_back({read_public_answer(primary, chained(be32_bytes(TPM2_RH_OWNER), primary))});
    inner.answers.push_back(answer(AnswerKind::success, 0));
    inner.answers.push_back({read_public_answer(child, chained(primary_qualified, child))});
    inner.answers.push_back(answer(AnswerKind::success, 0));
    inner.answers.push_back(
        {read_public_answer(stranger, chained(chained(be32_bytes(TPM2_RH_OWNER), stranger), stranger))});
    inner.answers.push_back({read_public_answer(stranger, chained(chained(primary_qualified, child), stranger))});
    tracker.flush_own_leftovers(as_name(primary));
    std::vector<Bytes> flushed;
    for (const Bytes& command : inner.sent) {
        if (command.size() == 14 && command[9] == (TPM2_CC_FlushContext & 0xff)) {
            flushed.push_back(command);
        }
    }
    EXPECT_EQ(flushed, (std::vector<Bytes>{message(TPM2_CC_FlushContext, be32_bytes(0x80000000)),
                                           message(TPM2_CC_FlushContext, be32_bytes(0x80000001))}));
    EXPECT_EQ(inner.sent.size(), 6u) << "a public area read for each object, none for the session";
    // A number freed that way is this call's to be given next.
    inner.answers.push_back(answer(AnswerKind::success, 0x80000000));
    send_and_receive(tracker, message(TPM2_CC_Load, {}));
    EXPECT_EQ(tracker.held(), std::vector<TPM2_HANDLE>{0x80000000});
    EXPECT_FALSE(tracker.lost_track());
}

// A public area read whole, or not at all: an answer with bytes left over
// proves nothing, and nothing is flushed for it.
TEST(HandleTracking, AReadPublicAnswerWithBytesLeftOverProvesNothing) {
    const Bytes primary = chained(Bytes{0x00}, Bytes{0x01});
    for (bool extra : {false, true}) {
        SCOPED_TRACE(extra ? "a byte left over" : "whole");
        ScriptedTcti inner;
        HandleTrackingTcti tracker(inner.context());
        answer_lists(inner, {{0x80000000}, {}, {}});
        ASSERT_TRUE(tracker.take_snapshot());
        inner.sent.clear();
        Bytes read = read_public_answer(primary, chained(be32_bytes(TPM2_RH_OWNER), primary));
        if (extra) {
            read.push_back(0x00);
            read[5] = static_cast<std::uint8_t>(read.size());  // the header says so too
        }
        inner.answers.push_back({read});
        inner.answers.push_back(answer(AnswerKind::success, 0));
        tracker.flush_own_leftovers(as_name(primary));
        EXPECT_EQ(inner.flushes_sent(), extra ? 0u : 1u);
    }
}

}  // namespace
}  // namespace tavek
