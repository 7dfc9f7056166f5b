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

#include "backend/handle_tracking_tcti.hpp"

namespace tavek {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put_be32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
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
            send_and_receive(tracker, message(TPM2_CC_CreatePrimary, {}));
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

}  // namespace
}  // namespace tavek
