// SPDX-License-Identifier: Apache-2.0
#include "scripted_tpm.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <tss2/tss2_tpm2_types.h>

#include "backend/byte_cursor.hpp"
#include "backend/transport/device_tcti.hpp"

namespace tavek::fuzz {
namespace {

constexpr std::uint64_t scripted_magic = 0x7461766b73637274ULL;  // "tavkscrt"
// This length value stands for a lost answer, so the longest answer that can be told apart from a
// lost one is 0xFFFE bytes.
constexpr std::uint16_t never_received = 0xFFFF;
// Commands and answers both begin with a 2-byte tag, a 4-byte size at offset 2 and a 4-byte code
// at offset 6. An answer's handle, or the handle a flush names, starts right after, at offset 10.
constexpr std::size_t header_size = 10;

// The TPM's own books, kept apart from the tracking layer's on purpose: a
// check that shared its code would share its mistakes.
bool creates_handle(std::uint32_t code) {
    switch (code) {
        case TPM2_CC_CreatePrimary:
        case TPM2_CC_Load:
        case TPM2_CC_LoadExternal:
        case TPM2_CC_StartAuthSession:
        case TPM2_CC_CreateLoaded:
        case TPM2_CC_ContextLoad:
        case TPM2_CC_HMAC_Start:
        case TPM2_CC_HashSequenceStart: return true;
        default: return false;
    }
}

// Whether `handle` is what a TPM gives for `code`: a session for
// StartAuthSession, a transient object for the rest. An answer naming
// another kind was damaged on the way (no TPM gives one), and the plug-in
// rightly never flushes what it names: that handle may be another
// program's. The sweep it runs then is the plug-in's only remedy.
bool given_by(std::uint32_t code, std::uint32_t handle) {
    // The top byte of a handle is its type: 0x80000001 gives 0x80, a transient object, and
    // 0x03000000 gives 0x03, a policy session.
    const std::uint32_t type = handle >> 24;
    const bool session = type == TPM2_HT_HMAC_SESSION || type == TPM2_HT_POLICY_SESSION;
    if (code == TPM2_CC_StartAuthSession) {
        return session;
    }
    // A saved context may be either.
    return type == TPM2_HT_TRANSIENT || (code == TPM2_CC_ContextLoad && session);
}

struct Connection {
    TSS2_TCTI_CONTEXT_COMMON_V2 common{};  // first: the context's address
    // Null means playback from the transcript; otherwise this TCTI carries the commands and
    // close_device_tcti hands it to close_forward.
    TSS2_TCTI_CONTEXT* forward = nullptr;
    std::uint32_t pending = 0;
    // Set by transmit and cleared once receive has settled the answer, which keeps the two
    // strictly alternating.
    bool awaiting = false;
};

Connection& self(TSS2_TCTI_CONTEXT* ctx) { return *reinterpret_cast<Connection*>(ctx); }

// Builds a bare header: tag 0x8001 (no sessions), size 10 and the response code, big-endian.
// TPM2_RC_FAILURE is 0x101, so the last four bytes are 0, 0, 1, 1.
std::vector<std::uint8_t> refusal(std::uint32_t code) {
    const std::uint32_t rc = code == TPM2_CC_FlushContext ? TPM2_RC_SUCCESS : TPM2_RC_FAILURE;
    return {0x80,
            0x01,
            0,
            0,
            0,
            10,
            static_cast<std::uint8_t>(rc >> 24),
            static_cast<std::uint8_t>(rc >> 16),
            static_cast<std::uint8_t>(rc >> 8),
            static_cast<std::uint8_t>(rc)};
}

// The answer for `code`, from the transcript or made up.
Entry next_answer(std::uint32_t code) {
    ScriptedTpm& tpm = scripted_tpm();
    // The search only moves forward, and entries it passes over are dropped. With the codes A, B,
    // A and the cursor at 0, a request for B takes the second entry and leaves the cursor at 2, so
    // the first A is never played. A request that finds nothing leaves the cursor where it was.
    for (std::size_t i = tpm.cursor; i < tpm.transcript.size(); ++i) {
        if (tpm.transcript[i].command_code == code) {
            tpm.cursor = i + 1;
            return tpm.transcript[i];
        }
    }
    return Entry{code, true, refusal(code)};
}

void note_answer(std::uint32_t code, const std::vector<std::uint8_t>& answer) {
    ScriptedTpm& tpm = scripted_tpm();
    // The length test comes first because the reads after it need those 14 bytes. An answer whose
    // stated size differs from its real one counts as damaged and adds no handle.
    if (answer.size() < header_size + 4 || be32(answer.data() + 2) != answer.size() ||
        be32(answer.data() + 6) != TPM2_RC_SUCCESS || !creates_handle(code)) {
        return;
    }
    const std::uint32_t handle = be32(answer.data() + header_size);
    // A TPM holds one object or session per handle: an answer that names a
    // handle already given (a rewritten transcript can) names the same one.
    if (given_by(code, handle) &&
        std::find(tpm.outstanding.begin(), tpm.outstanding.end(), handle) == tpm.outstanding.end()) {
        tpm.outstanding.push_back(handle);
    }
}

TSS2_RC transmit(TSS2_TCTI_CONTEXT* ctx, size_t size, const std::uint8_t* command) {
    Connection& c = self(ctx);
    if (c.awaiting) {
        return TSS2_TCTI_RC_BAD_SEQUENCE;
    }
    // Forwarding comes before any change of state: if it fails, the connection is not left
    // awaiting an answer and the command may be sent again.
    if (c.forward != nullptr) {
        const TSS2_RC rc = Tss2_Tcti_Transmit(c.forward, size, command);
        if (rc != TSS2_RC_SUCCESS) {
            return rc;
        }
    }
    c.pending = size >= header_size ? be32(command + 6) : 0;
    c.awaiting = true;
    // The handle leaves the books when the flush is sent, whatever answer follows. A handle that
    // was never noted is ignored.
    if (c.pending == TPM2_CC_FlushContext && size >= header_size + 4) {
        auto& outstanding = scripted_tpm().outstanding;
        auto it = std::find(outstanding.begin(), outstanding.end(), be32(command + header_size));
        if (it != outstanding.end()) {
            outstanding.erase(it);
        }
    }
    return TSS2_RC_SUCCESS;
}

TSS2_RC receive(TSS2_TCTI_CONTEXT* ctx, size_t* size, std::uint8_t* response, std::int32_t timeout) {
    Connection& c = self(ctx);
    if (size == nullptr) {
        return TSS2_TCTI_RC_BAD_REFERENCE;
    }
    if (!c.awaiting) {
        return TSS2_TCTI_RC_BAD_SEQUENCE;
    }
    // A null buffer only asks how much room to provide. The answer stays pending, so the caller
    // can follow with the real receive.
    if (response == nullptr) {
        *size = 4096;
        return TSS2_RC_SUCCESS;
    }
    ScriptedTpm& tpm = scripted_tpm();
    Entry entry;
    if (c.forward != nullptr) {
        // The forwarded call overwrites *size, so the caller's buffer size is kept here to bound
        // the copy into the entry.
        const size_t room = *size;
        const TSS2_RC rc = Tss2_Tcti_Receive(c.forward, size, response, timeout);
        // No answer yet: nothing is recorded and the command stays pending, so a polling caller
        // can try again without leaving a false entry.
        if (rc == TSS2_TCTI_RC_TRY_AGAIN) {
            return rc;
        }
        entry.command_code = c.pending;
        // Any other error is recorded as an answer that never arrived, with no bytes, so that
        // playback fails at the same command.
        entry.received = rc == TSS2_RC_SUCCESS;
        if (entry.received) {
            entry.answer.assign(response, response + std::min(*size, room));
        }
        tpm.transcript.push_back(entry);
        c.awaiting = false;
        return rc;
    }
    entry = next_answer(c.pending);
    // Cleared before the failure returns below, so a command uses up its one answer even when that
    // answer is lost, empty or of an unusable size.
    c.awaiting = false;
    if (!entry.received) {
        tpm.device_failed = true;
        return TSS2_TCTI_RC_IO_ERROR;
    }
    if (entry.answer.empty()) {
        tpm.device_failed = true;
        return TSS2_TCTI_RC_NO_CONNECTION;
    }
    if (entry.answer.size() < header_size || entry.answer.size() > *size) {
        tpm.device_failed = true;
        return TSS2_TCTI_RC_GENERAL_FAILURE;
    }
    std::memcpy(response, entry.answer.data(), entry.answer.size());
    *size = entry.answer.size();
    // Reached only in playback and only for an answer that was delivered; the recording branch
    // returns earlier and notes no handles.
    note_answer(c.pending, entry.answer);
    return TSS2_RC_SUCCESS;
}

// Frees nothing, because close_device_tcti deletes the Connection.
void finalize(TSS2_TCTI_CONTEXT*) {}

TSS2_RC not_implemented(TSS2_TCTI_CONTEXT*) { return TSS2_TCTI_RC_NOT_IMPLEMENTED; }

TSS2_RC no_poll_handles(TSS2_TCTI_CONTEXT*, TSS2_TCTI_POLL_HANDLE*, size_t*) { return TSS2_TCTI_RC_NOT_IMPLEMENTED; }

TSS2_RC no_locality(TSS2_TCTI_CONTEXT*, std::uint8_t) { return TSS2_TCTI_RC_NOT_IMPLEMENTED; }

TSS2_RC no_sticky(TSS2_TCTI_CONTEXT*, TPM2_HANDLE*, std::uint8_t) { return TSS2_TCTI_RC_NOT_IMPLEMENTED; }

}  // namespace

// All connections share this one object, so the cursor and the outstanding handles carry over when
// the plug-in closes and reopens the device. A caller starts afresh by assigning a new
// ScriptedTpm.
ScriptedTpm& scripted_tpm() {
    static ScriptedTpm tpm;
    return tpm;
}

std::vector<Entry> parse_transcript(std::span<const std::uint8_t> bytes) {
    std::vector<Entry> out;
    std::size_t at = 0;
    // Fewer than six bytes at the end cannot hold an entry's code and length, and are ignored.
    while (at + 6 <= bytes.size()) {
        Entry entry;
        entry.command_code = be32(bytes.data() + at);
        const std::uint16_t length = static_cast<std::uint16_t>(bytes[at + 4] << 8 | bytes[at + 5]);
        at += 6;
        if (length == never_received) {
            entry.received = false;
        } else {
            // A length that runs past the input is cut to what is left: 300 stated with 20 bytes
            // remaining gives a 20-byte answer and ends the loop. Any input therefore parses.
            const std::size_t take = std::min<std::size_t>(length, bytes.size() - at);
            entry.answer.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                bytes.begin() + static_cast<std::ptrdiff_t>(at + take));
            at += take;
        }
        out.push_back(std::move(entry));
    }
    return out;
}

void append_transcript(const std::vector<Entry>& entries, std::vector<std::uint8_t>& out) {
    for (const Entry& entry : entries) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            out.push_back(static_cast<std::uint8_t>(entry.command_code >> shift));
        }
        const std::uint16_t length = entry.received ? static_cast<std::uint16_t>(entry.answer.size()) : never_received;
        out.push_back(static_cast<std::uint8_t>(length >> 8));
        out.push_back(static_cast<std::uint8_t>(length));
        // An entry marked as not received must have an empty answer: parse_transcript expects no
        // bytes after 0xFFFF and would read them as the next entry.
        out.insert(out.end(), entry.answer.begin(), entry.answer.end());
    }
}

}  // namespace tavek::fuzz

namespace tavek {

TSS2_RC open_device_tcti(const char* node, TSS2_TCTI_CONTEXT** out, int* open_errno) noexcept {
    fuzz::ScriptedTpm& tpm = fuzz::scripted_tpm();
    if (open_errno != nullptr) {
        *open_errno = 0;
    }
    auto* c = new (std::nothrow) fuzz::Connection;
    if (c == nullptr) {
        *out = nullptr;
        return TSS2_TCTI_RC_MEMORY;
    }
    if (tpm.open_forward) {
        c->forward = tpm.open_forward(node);
        if (c->forward == nullptr) {
            delete c;
            *out = nullptr;
            if (open_errno != nullptr) {
                *open_errno = ENOENT;
            }
            return TSS2_TCTI_RC_IO_ERROR;
        }
    }
    // Stays true once set, even if another node is opened later.
    tpm.opened_tpmrm0 = tpm.opened_tpmrm0 || std::strcmp(node, "/dev/tpmrm0") == 0;
    c->common.v1.magic = fuzz::scripted_magic;
    c->common.v1.version = 2;
    c->common.v1.transmit = &fuzz::transmit;
    c->common.v1.receive = &fuzz::receive;
    c->common.v1.finalize = &fuzz::finalize;
    c->common.v1.cancel = &fuzz::not_implemented;
    c->common.v1.getPollHandles = &fuzz::no_poll_handles;
    c->common.v1.setLocality = &fuzz::no_locality;
    c->common.makeSticky = &fuzz::no_sticky;
    *out = reinterpret_cast<TSS2_TCTI_CONTEXT*>(c);
    return TSS2_RC_SUCCESS;
}

void close_device_tcti(TSS2_TCTI_CONTEXT* tcti) noexcept {
    if (tcti == nullptr) {
        return;
    }
    auto* c = reinterpret_cast<fuzz::Connection*>(tcti);
    // The forwarded TCTI is closed first, since the Connection holds the pointer to it.
    if (c->forward != nullptr && fuzz::scripted_tpm().close_forward) {
        fuzz::scripted_tpm().close_forward(c->forward);
    }
    delete c;
}

}  // namespace tavek
