// SPDX-License-Identifier: Apache-2.0
#include "backend/transport/handle_tracking_tcti.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <openssl/evp.h>
#include <optional>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_tpm2_types.h>

#include "backend/fatal.hpp"
#include "backend/transport/command_handles.hpp"
#include "backend/transport/raw_commands.hpp"
#include "backend/transport/tcti_wire.hpp"

namespace tavek {
namespace {

// A TPM answers with codes of its own layer, a resource manager with codes
// of its two layers. A code of a layer that runs in this process (ESAPI's,
// the TCTI's, ...) can only be damage on the way, and passed on it would
// read as this process's own failure: an out-of-memory one ends the host.
bool answered_by_tpm_or_manager(std::uint32_t code) {
    const std::uint32_t layer = code & TSS2_RC_LAYER_MASK;
    return layer == TSS2_TPM_RC_LAYER || layer == TSS2_RESMGR_RC_LAYER || layer == TSS2_RESMGR_TPM_RC_LAYER;
}

using tcti::be16;
using tcti::be32;
using tcti::header_size;

constexpr std::uint64_t tracking_magic = 0x7461766b68746374ULL;  // "tavkhtct"
constexpr size_t max_answer = 4096;
// How often a list of handles is read before the reads must have agreed.
constexpr unsigned max_list_reads = 5;

// Commands whose successful answer starts with the handle of a new
// transient object or session.
bool creates_handle(std::uint32_t code) noexcept {
    const CommandInfo* info = find_command(code);
    return info != nullptr && info->response_handle;
}

// Only what occupies a slot in the TPM until it is flushed.
bool flushable(TPM2_HANDLE handle) noexcept {
    const std::uint32_t type = handle >> 24;
    return type == TPM2_HT_TRANSIENT || type == TPM2_HT_HMAC_SESSION || type == TPM2_HT_POLICY_SESSION;
}

bool is_session(TPM2_HANDLE handle) noexcept {
    const std::uint32_t type = handle >> 24;
    return type == TPM2_HT_HMAC_SESSION || type == TPM2_HT_POLICY_SESSION;
}

// The kind of handle a successful answer to a creating command must name:
// a session for TPM2_StartAuthSession, either kind for TPM2_ContextLoad,
// a transient object for every other.
bool right_kind(std::uint32_t code, TPM2_HANDLE handle) noexcept {
    switch (code) {
        case TPM2_CC_StartAuthSession: return is_session(handle);
        case TPM2_CC_ContextLoad: return flushable(handle);
        default: return handle >> 24 == TPM2_HT_TRANSIENT;
    }
}

// The same TPM entity: sessions by their index alone, since the TPM lists
// a policy session with either type (loaded, 0x03; saved, 0x02).
bool same_entity(TPM2_HANDLE a, TPM2_HANDLE b) noexcept {
    if (is_session(a) && is_session(b)) {
        return (a & 0x00ffffff) == (b & 0x00ffffff);
    }
    return a == b;
}

// Whether a listed handle belongs to the range that began at `first`: the
// TPM lists loaded policy sessions with their own type among the loaded
// sessions.
bool in_range(TPM2_HANDLE handle, TPM2_HANDLE first) noexcept {
    if ((handle & 0x00ffffff) < (first & 0x00ffffff)) {
        return false;
    }
    return first >> 24 == TPM2_HT_TRANSIENT ? handle >> 24 == TPM2_HT_TRANSIENT : is_session(handle);
}

// The sessions of a command's authorization area that the TPM closes once
// the command succeeds: those whose continueSession is clear.
void closed_sessions(const std::uint8_t* command, size_t size, std::uint32_t code, std::vector<TPM2_HANDLE>& out) {
    const std::optional<unsigned> handles = command_handle_count(code);
    if (!handles || size < header_size || be16(command) != TPM2_ST_SESSIONS) {
        return;
    }
    size_t at = header_size + size_t{4} * *handles;
    if (size < at + 4) {
        return;
    }
    const size_t end = std::min(size, at + 4 + be32(command + at));
    at += 4;
    // Each: handle, nonce (sized), attributes, hmac (sized).
    while (at + 4 + 2 <= end) {
        const TPM2_HANDLE session = be32(command + at);
        at += 4;
        at += 2 + be16(command + at);
        if (at + 1 + 2 > end) {
            return;
        }
        const std::uint8_t attributes = command[at];
        at += 1;
        at += 2 + be16(command + at);
        if (at > end) {
            return;
        }
        if (is_session(session) && (attributes & TPMA_SESSION_CONTINUESESSION) == 0) {
            out.push_back(session);
        }
    }
}

// What a successful answer to `command` shows the TPM released itself.
std::vector<TPM2_HANDLE> released_by(const std::uint8_t* command, size_t size, std::uint32_t code) {
    std::vector<TPM2_HANDLE> out;
    // The sequence is the first handle of TPM2_SequenceComplete and the
    // second of TPM2_EventSequenceComplete (after the PCR).
    if (code == TPM2_CC_SequenceComplete && size >= header_size + 4) {
        out.push_back(be32(command + header_size));
    } else if (code == TPM2_CC_EventSequenceComplete && size >= header_size + 8) {
        out.push_back(be32(command + header_size + 4));
    }
    closed_sessions(command, size, code, out);
    return out;
}

// nameAlg || SHA-256(left || right), the way the TPM chains qualified names.
bool sha256_name(const std::uint8_t* left, size_t left_size, const std::uint8_t* right, size_t right_size,
                 TPM2B_NAME& out) noexcept {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned int length = 0;
    const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, left, left_size) == 1 && EVP_DigestUpdate(ctx, right, right_size) == 1 &&
                    EVP_DigestFinal_ex(ctx, out.name + 2, &length) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) {
        return false;
    }
    out.name[0] = 0x00;
    out.name[1] = 0x0b;  // TPM2_ALG_SHA256
    out.size = static_cast<UINT16>(2 + length);
    return true;
}

bool same_name(const TPM2B_NAME& a, const TPM2B_NAME& b) noexcept {
    return a.size == b.size && a.size <= sizeof a.name && std::memcmp(a.name, b.name, a.size) == 0;
}

}  // namespace

HandleTrackingTcti::HandleTrackingTcti(TSS2_TCTI_CONTEXT* inner) noexcept : inner_(inner) {
    tcti::fill_common(common_, tracking_magic,
                      {&transmit, &receive, &finalize, &cancel, &get_poll_handles, &set_locality, &make_sticky});
}

HandleTrackingTcti& HandleTrackingTcti::self(TSS2_TCTI_CONTEXT* ctx) noexcept {
    return *reinterpret_cast<HandleTrackingTcti*>(ctx);
}

TSS2_RC HandleTrackingTcti::transmit(TSS2_TCTI_CONTEXT* ctx, size_t size, const std::uint8_t* command) {
    HandleTrackingTcti& t = self(ctx);
    if (size >= header_size + 4 && be32(command + 6) == TPM2_CC_FlushContext && t.in_snapshot(be32(command + 10))) {
        // Loaded before this call began: another program's, whatever a
        // damaged answer made the stack believe.
        t.lost_track_ = true;
        return TSS2_TCTI_RC_BAD_VALUE;
    }
    TSS2_RC rc = Tss2_Tcti_Transmit(t.inner_, size, command);
    if (rc == TSS2_RC_SUCCESS) {
        t.watch_command(command, size);
    }
    return rc;
}

TSS2_RC HandleTrackingTcti::receive(TSS2_TCTI_CONTEXT* ctx, size_t* size, std::uint8_t* response,
                                    std::int32_t timeout) {
    HandleTrackingTcti& t = self(ctx);
    TSS2_RC rc = Tss2_Tcti_Receive(t.inner_, size, response, timeout);
    if (!t.awaiting_) {
        return rc;
    }
    if ((rc & TSS2_RC_LAYER_MASK) == TSS2_TCTI_RC_LAYER && (rc & 0xffff) == TSS2_BASE_RC_TRY_AGAIN) {
        return rc;  // not there yet; ESAPI asks again
    }
    if (rc != TSS2_RC_SUCCESS || size == nullptr) {
        // Whatever the answer said, nobody will read it now.
        t.awaiting_ = false;
        t.lost_track_ = true;
        return rc;
    }
    if (response == nullptr) {
        return rc;  // only the size was asked for; the answer itself follows
    }
    t.awaiting_ = false;
    t.watch_answer(response, *size);
    if (*size >= header_size && !answered_by_tpm_or_manager(be32(response + 6))) {
        t.lost_track_ = true;
        return TSS2_TCTI_RC_MALFORMED_RESPONSE;
    }
    return rc;
}

void HandleTrackingTcti::finalize(TSS2_TCTI_CONTEXT*) {
    // The connection owns both layers and finalises the device TCTI itself.
}

TSS2_RC HandleTrackingTcti::cancel(TSS2_TCTI_CONTEXT* ctx) { return Tss2_Tcti_Cancel(self(ctx).inner_); }

TSS2_RC HandleTrackingTcti::get_poll_handles(TSS2_TCTI_CONTEXT* ctx, TSS2_TCTI_POLL_HANDLE* handles, size_t* num) {
    return Tss2_Tcti_GetPollHandles(self(ctx).inner_, handles, num);
}

TSS2_RC HandleTrackingTcti::set_locality(TSS2_TCTI_CONTEXT* ctx, std::uint8_t locality) {
    return Tss2_Tcti_SetLocality(self(ctx).inner_, locality);
}

TSS2_RC HandleTrackingTcti::make_sticky(TSS2_TCTI_CONTEXT* ctx, TPM2_HANDLE* handle, std::uint8_t sticky) {
    TSS2_TCTI_CONTEXT* inner = self(ctx).inner_;
    if (TSS2_TCTI_VERSION(inner) < 2) {
        return TSS2_TCTI_RC_NOT_IMPLEMENTED;
    }
    return Tss2_Tcti_MakeSticky(inner, handle, sticky);
}

void HandleTrackingTcti::watch_command(const std::uint8_t* command, size_t size) noexcept {
    if (awaiting_) {
        lost_track_ = true;  // the last answer was never taken
    }
    awaiting_ = size >= header_size;
    pending_code_ = awaiting_ ? be32(command + 6) : 0;
    try {
        releasing_ = awaiting_ ? released_by(command, size, pending_code_) : std::vector<TPM2_HANDLE>{};
    } catch (const std::bad_alloc&) {
        fatal("out of memory");
    }
    // TPM2_FlushContext names its handle as a parameter, right after the header.
    if (pending_code_ == TPM2_CC_FlushContext && size >= header_size + 4) {
        // Once the command is out the TPM may have flushed the handle,
        // whatever reaches us of its answer, and may hand the same number
        // to another client at once: it is not ours to flush again.
        ++flushes_sent_;
        forget(be32(command + 10));
    }
}

void HandleTrackingTcti::watch_answer(const std::uint8_t* response, size_t size) noexcept {
    if (size < header_size || be32(response + 2) != size) {
        lost_track_ = true;
        return;
    }
    const std::uint32_t code = be32(response + 6);
    if (code == TPM2_RC_SUCCESS) {
        for (TPM2_HANDLE released : releasing_) {
            forget(released);  // the TPM freed it: the number may be anyone's next
        }
    }
    releasing_.clear();
    if (pending_code_ == TPM2_CC_FlushContext) {
        if (code != TPM2_RC_SUCCESS) {
            lost_track_ = true;  // the handle may or may not still be loaded
        }
        return;
    }
    if (!creates_handle(pending_code_)) {
        return;
    }
    if (code != TPM2_RC_SUCCESS) {
        // The TPM made nothing if it truly refused; a damaged answer looks
        // the same and may hide a handle it made. Only a sweep can tell.
        lost_track_ = true;
        return;
    }
    if (size < header_size + 4) {
        lost_track_ = true;
        return;
    }
    const TPM2_HANDLE handle = be32(response + header_size);
    if (!right_kind(pending_code_, handle)) {
        // A damaged handle: what the TPM made is unknown.
        lost_track_ = true;
        return;
    }
    if (std::find(held_.begin(), held_.end(), handle) != held_.end() || in_snapshot(handle)) {
        // The TPM hands out a number only while it is free: an answer that
        // names one we hold, or one loaded before this call began, is
        // damaged, and what it made is unknown.
        lost_track_ = true;
        return;
    }
    remember(held_, handle);
}

void HandleTrackingTcti::remember(std::vector<TPM2_HANDLE>& list, TPM2_HANDLE handle) noexcept {
    if (std::find(list.begin(), list.end(), handle) == list.end()) {
        try {
            list.push_back(handle);
        } catch (const std::bad_alloc&) {
            fatal("out of memory");
        }
    }
}

void HandleTrackingTcti::forget(TPM2_HANDLE handle) noexcept {
    held_.erase(std::remove(held_.begin(), held_.end(), handle), held_.end());
}

bool HandleTrackingTcti::in_snapshot(TPM2_HANDLE handle) const noexcept {
    return snapshot_ && std::any_of(snapshot_->begin(), snapshot_->end(),
                                    [handle](TPM2_HANDLE h) { return same_entity(h, handle); });
}

bool HandleTrackingTcti::snapshot_has_objects() const noexcept {
    return snapshot_ && std::any_of(snapshot_->begin(), snapshot_->end(),
                                    [](TPM2_HANDLE h) { return h >> 24 == TPM2_HT_TRANSIENT; });
}

TSS2_RC HandleTrackingTcti::exchange(const std::uint8_t* command, size_t size,
                                     std::vector<std::uint8_t>& answer) noexcept {
    // The device TCTI may still wait for the rest of an answer it failed
    // to read; then it refuses to send, and only a fresh one helps.
    TSS2_RC rc = Tss2_Tcti_Transmit(inner_, size, command);
    if (rc != TSS2_RC_SUCCESS) {
        channel_broken_ = true;
        return rc;
    }
    // A flush that went out is not ours to send again, whatever comes back.
    if (size >= header_size + 4 && be32(command + 6) == TPM2_CC_FlushContext) {
        forget(be32(command + 10));
    }
    size_t got = answer.size();
    rc = Tss2_Tcti_Receive(inner_, &got, answer.data(), TSS2_TCTI_TIMEOUT_BLOCK);
    if (rc != TSS2_RC_SUCCESS) {
        // An answer too short or too long for a TPM's was still taken whole;
        // one that failed to arrive is still due, and blocks the device.
        const TSS2_RC base = rc & 0xffff;
        if ((rc & TSS2_RC_LAYER_MASK) != TSS2_TCTI_RC_LAYER ||
            (base != TSS2_BASE_RC_GENERAL_FAILURE && base != TSS2_BASE_RC_NO_CONNECTION)) {
            channel_broken_ = true;
        }
        return rc;
    }
    // Damaged, but read whole (the device hands an answer out in one read):
    // the next command can go out on the same descriptor.
    answer.resize(got);
    return raw::answer_code(answer).value_or(TSS2_TCTI_RC_MALFORMED_RESPONSE);
}

bool HandleTrackingTcti::flush_now(TPM2_HANDLE handle) noexcept {
    const raw::HandleCommand command = raw::flush_context(handle);
    std::vector<std::uint8_t> answer(max_answer);
    return exchange(command.data(), command.size(), answer) == TPM2_RC_SUCCESS;
}

std::optional<std::vector<TPM2_HANDLE>> HandleTrackingTcti::listed(TPM2_HANDLE first) noexcept {
    const raw::GetCapabilityCommand command = raw::get_handles(first);
    std::vector<std::uint8_t> answer(max_answer);
    if (exchange(command.data(), command.size(), answer) != TPM2_RC_SUCCESS) {
        return std::nullopt;
    }
    raw::Capability read;
    if (raw::unmarshal_capability(answer, read) != TSS2_RC_SUCCESS || read.data.capability != TPM2_CAP_HANDLES ||
        read.more != TPM2_NO) {
        return std::nullopt;  // an unreadable or incomplete list
    }
    const TPML_HANDLE& list = read.data.data.handles;
    // The count must account for the answer exactly; a damaged count or
    // handle shows as bytes left over or a list out of order or range.
    if (!read.whole || list.count > TPM2_MAX_CAP_HANDLES) {
        return std::nullopt;
    }
    std::vector<TPM2_HANDLE> out;
    for (std::uint32_t i = 0; i < list.count; ++i) {
        // Loaded policy sessions come with their 0x03 handle among the
        // loaded sessions, in the order of their index; saved sessions come
        // in a list of their own (asked from 0x03000000), typed 0x02.
        const TPM2_HANDLE handle = list.handle[i];
        if (!in_range(handle, first) || (i > 0 && (handle & 0x00ffffff) <= (list.handle[i - 1] & 0x00ffffff))) {
            return std::nullopt;
        }
        out.push_back(handle);
    }
    return out;
}

std::optional<std::vector<TPM2_HANDLE>> HandleTrackingTcti::agreed(TPM2_HANDLE first,
                                                                   std::vector<TPM2_HANDLE>* seen) noexcept {
    // Damage to a list that names handles can leave another list that looks
    // whole (a flipped bit in a handle). Such a list would hide another
    // program's handle from the snapshot, or this call's from the sweep, so
    // a list that is not empty counts only once two reads agree. An empty
    // list cannot turn into one that names a handle and still fit its
    // answer: a clean TPM pays one read per list. A list that could not be
    // read whole is read again, up to the bound: a damaged answer or two
    // must not cost the call, or leave a leak.
    std::vector<std::vector<TPM2_HANDLE>> whole;
    for (unsigned reads = 0; reads < max_list_reads && !channel_broken_; ++reads) {
        std::optional<std::vector<TPM2_HANDLE>> list = listed(first);
        if (!list) {
            continue;
        }
        if (seen != nullptr) {
            for (TPM2_HANDLE handle : *list) {
                remember(*seen, handle);
            }
        }
        if (list->empty() || std::find(whole.begin(), whole.end(), *list) != whole.end()) {
            return list;
        }
        whole.push_back(std::move(*list));
    }
    return std::nullopt;
}

std::optional<std::vector<TPM2_HANDLE>> HandleTrackingTcti::loaded(bool with_saved,
                                                                   std::vector<TPM2_HANDLE>* seen) noexcept {
    std::vector<TPM2_HANDLE> all;
    bool agreed_all = true;
    for (TPM2_HANDLE first : {TPM2_TRANSIENT_FIRST, TPM2_LOADED_SESSION_FIRST, TPM2_ACTIVE_SESSION_FIRST}) {
        if (first == TPM2_ACTIVE_SESSION_FIRST && !with_saved) {
            break;
        }
        const std::optional<std::vector<TPM2_HANDLE>> list = agreed(first, seen);
        if (!list) {
            if (seen == nullptr) {
                return std::nullopt;
            }
            agreed_all = false;  // the next list may still show what is there
            continue;
        }
        all.insert(all.end(), list->begin(), list->end());
    }
    if (!agreed_all) {
        return std::nullopt;
    }
    return all;
}

bool HandleTrackingTcti::take_snapshot() noexcept {
    try {
        snapshot_ = loaded(true, nullptr);
    } catch (const std::bad_alloc&) {
        fatal("out of memory");
    }
    return snapshot_.has_value();
}

const HandleTrackingTcti::PublicOf* HandleTrackingTcti::public_of(TPM2_HANDLE object) noexcept {
    for (const PublicOf& known : publics_) {
        if (known.handle == object) {
            return &known;
        }
    }
    const raw::HandleCommand command = raw::read_public(object);
    std::vector<std::uint8_t> answer(max_answer);
    if (exchange(command.data(), command.size(), answer) != TPM2_RC_SUCCESS) {
        return nullptr;
    }
    PublicOf read{.handle = object, .public_area = {}};
    if (!raw::unmarshal_read_public(answer, read.public_area)) {
        return nullptr;
    }
    // Each object's public area is read once per call, whoever asks.
    try {
        publics_.push_back(read);
    } catch (const std::bad_alloc&) {
        fatal("out of memory");
    }
    return &publics_.back();
}

bool HandleTrackingTcti::made_by_us(TPM2_HANDLE object, const TPM2B_NAME& primary_name) noexcept {
    const PublicOf* read = public_of(object);
    if (read == nullptr) {
        return false;
    }
    const TPM2B_NAME& name = read->public_area.name;
    if (same_name(name, primary_name)) {
        return true;  // the storage primary, derived once more by another call
    }
    // A child's qualified name chains its parent's: the primary's is that
    // of the owner hierarchy (its handle) and the primary's name.
    std::uint8_t owner[4];
    put_be32(owner, TPM2_RH_OWNER);
    TPM2B_NAME primary_qualified{};
    TPM2B_NAME child_qualified{};
    return name.size > 2 && be16(name.name) == TPM2_ALG_SHA256 &&
           sha256_name(owner, sizeof owner, primary_name.name, primary_name.size, primary_qualified) &&
           sha256_name(primary_qualified.name, primary_qualified.size, name.name, name.size, child_qualified) &&
           same_name(read->public_area.qualified, child_qualified);
}

bool HandleTrackingTcti::looks_like(const PublicOf& read, const TPMT_PUBLIC& primary_template) noexcept {
    // The template with whatever the TPM put in the unique field.
    TPMT_PUBLIC expected = primary_template;
    expected.unique = read.public_area.area.publicArea.unique;
    std::uint8_t want[sizeof(TPMT_PUBLIC)];
    std::uint8_t got[sizeof(TPMT_PUBLIC)];
    size_t want_size = 0;
    size_t got_size = 0;
    if (Tss2_MU_TPMT_PUBLIC_Marshal(&expected, want, sizeof want, &want_size) != TSS2_RC_SUCCESS ||
        Tss2_MU_TPMT_PUBLIC_Marshal(&read.public_area.area.publicArea, got, sizeof got, &got_size) != TSS2_RC_SUCCESS ||
        want_size != got_size || std::memcmp(want, got, want_size) != 0) {
        return false;
    }
    // A primary of the owner hierarchy: its qualified name chains the
    // owner's handle and its own name.
    std::uint8_t owner[4];
    put_be32(owner, TPM2_RH_OWNER);
    TPM2B_NAME qualified{};
    return read.public_area.name.size > 2 &&
           sha256_name(owner, sizeof owner, read.public_area.name.name, read.public_area.name.size, qualified) &&
           same_name(read.public_area.qualified, qualified);
}

bool HandleTrackingTcti::flush_lookalike_primaries(const TPMT_PUBLIC& primary_template) noexcept {
    if (!snapshot_ || awaiting_) {
        return false;
    }
    channel_broken_ = false;
    bool flushed = false;
    try {
        for (TPM2_HANDLE handle : std::vector<TPM2_HANDLE>(*snapshot_)) {
            if (handle >> 24 != TPM2_HT_TRANSIENT) {
                continue;
            }
            const PublicOf* read = public_of(handle);
            if (channel_broken_) {
                return flushed;
            }
            if (read == nullptr || !looks_like(*read, primary_template)) {
                continue;
            }
            snapshot_->erase(std::remove(snapshot_->begin(), snapshot_->end(), handle), snapshot_->end());
            flushed = flush_now(handle) || flushed;
            if (channel_broken_) {
                return flushed;
            }
        }
    } catch (const std::bad_alloc&) {
        fatal("out of memory");
    }
    return flushed;
}

void HandleTrackingTcti::flush_own_leftovers(const TPM2B_NAME& primary_name) noexcept {
    if (!snapshot_ || awaiting_) {
        return;
    }
    channel_broken_ = false;
    try {
        for (TPM2_HANDLE handle : std::vector<TPM2_HANDLE>(*snapshot_)) {
            if (handle >> 24 != TPM2_HT_TRANSIENT || !made_by_us(handle, primary_name)) {
                if (channel_broken_) {
                    return;
                }
                continue;
            }
            // No longer another program's: the TPM may give this number
            // to this call next.
            snapshot_->erase(std::remove(snapshot_->begin(), snapshot_->end(), handle), snapshot_->end());
            (void)flush_now(handle);
            if (channel_broken_) {
                return;
            }
        }
    } catch (const std::bad_alloc&) {
        fatal("out of memory");
    }
}

bool HandleTrackingTcti::flush_leftovers(bool sweep) noexcept {
    channel_broken_ = false;
    try {
        for (TPM2_HANDLE handle : std::vector<TPM2_HANDLE>(held_)) {
            if (in_snapshot(handle)) {
                forget(handle);  // never this call's, whatever the record says
                continue;
            }
            if (!flush_now(handle)) {
                lost_track_ = true;  // a wrong number, a TPM that failed, or a lost answer
                if (channel_broken_) {
                    return false;  // what is still held waits for a fresh descriptor
                }
            }
        }
        // Without a snapshot nothing tells this call's handles from another
        // program's, so nothing is swept.
        if (!sweep || !lost_track_ || !snapshot_ || channel_broken_) {
            return !channel_broken_;
        }
        // Every handle that any whole read listed, whether or not the reads
        // of its list agreed: a damaged list can only name another program's
        // handle (the snapshot spares it) or a number nobody holds (its
        // flush fails); only a list that hides this call's handle does harm.
        std::vector<TPM2_HANDLE> seen;
        (void)loaded(false, &seen);
        if (channel_broken_) {
            return false;
        }
        for (TPM2_HANDLE handle : seen) {
            if (in_snapshot(handle)) {
                continue;
            }
            if (channel_broken_) {
                return false;
            }
            (void)flush_now(handle);
        }
        return !channel_broken_;
    } catch (const std::bad_alloc&) {
        fatal("out of memory");
    }
}

}  // namespace tavek
