// SPDX-License-Identifier: Apache-2.0
#pragma once
// A thin TCTI of our own between ESAPI and the device TCTI. It passes every
// command and answer through unchanged and only watches them, so that the
// connection knows every TPM handle the TPM handed to this call, whatever
// state ESAPI ends up in:
//
//  - a successful answer to a command that creates a transient object or a
//    session (TPM2_CreatePrimary, TPM2_Load, TPM2_StartAuthSession, ...)
//    carries the new handle right after its header: it is added; a refusal
//    of such a command is noted as a lost track (a damaged answer may hide
//    a handle the TPM made);
//    an answer naming a handle of the wrong kind (a session for an object,
//    an object for a session), one already held, or one that was loaded
//    or saved before this call began (the snapshot), is damaged: it counts
//    as a lost track and the handle is not taken;
//  - a TPM2_FlushContext that went out removes the handle it names, whatever
//    its answer: the TPM may have flushed it and may hand the same number
//    to another client at once, so it is never flushed again; an answer
//    that is not a success means the stack lost track; a flush of a
//    handle in the snapshot never goes out;
//  - a successful answer to a command that released a handle itself (a
//    sequence completed by TPM2_SequenceComplete or
//    TPM2_EventSequenceComplete, a session used with continueSession
//    clear) removes it: its number is free for anyone now;
//  - an answer that could not be received, whose header does not match its
//    length, or that nobody took (ESAPI gave up after reading its header),
//    means the stack lost track of the TPM: it is noted.
//
// ESAPI refuses every command once it has given up ("bad sequence"), and it
// never returns a handle whose answer it failed to take apart; this record
// does not depend on it. The connection flushes what is left through the
// device TCTI directly (flush_leftovers) after ESAPI is finalised.
#include <cstdint>
#include <optional>
#include <tss2/tss2_tcti.h>
#include <tss2/tss2_tpm2_types.h>
#include <vector>

#include "backend/transport/raw_commands.hpp"

namespace tavek {

class HandleTrackingTcti {
public:
    // `inner` stays owned by the caller and must outlive this object.
    explicit HandleTrackingTcti(TSS2_TCTI_CONTEXT* inner) noexcept;
    HandleTrackingTcti(const HandleTrackingTcti&) = delete;
    HandleTrackingTcti& operator=(const HandleTrackingTcti&) = delete;

    // The context to give ESAPI.
    TSS2_TCTI_CONTEXT* context() noexcept { return reinterpret_cast<TSS2_TCTI_CONTEXT*>(&common_); }

    // TPM handles the TPM gave this call and nobody flushed yet.
    const std::vector<TPM2_HANDLE>& held() const noexcept { return held_; }
    // True once an answer could not be read, a header lied about the
    // length, a command that creates a handle was refused or answered a
    // handle of the wrong kind, a flush failed, or the caller said so.
    bool lost_track() const noexcept { return lost_track_; }
    // The caller has reason to doubt what the TPM holds (its call failed,
    // or ESAPI could not release what it was given): the close sweeps.
    void doubt() noexcept { lost_track_ = true; }
    // How many TPM2_FlushContext commands went out through ESAPI.
    std::uint64_t flushes_sent() const noexcept { return flushes_sent_; }

    // Lists the transient objects, loaded sessions and saved sessions the
    // TPM holds now, straight through the inner TCTI, before ESAPI sends
    // anything: a later sweep spares them, no answer may name them as this
    // call's, and none of them is ever flushed. Each list is read until two
    // reads agree (agreed); false if one never does, and then the call
    // must not go on (nothing could be swept).
    bool take_snapshot() noexcept;
    // Whether a snapshot was taken and holds transient objects.
    bool snapshot_has_objects() const noexcept;

    // Flushes the transient objects of the snapshot that this plug-in made
    // itself, as their TPM2_ReadPublic shows: a copy of the storage primary
    // (its name is `primary_name`) or a child of it (its qualified name is
    // the one a child of that primary has, under the owner hierarchy).
    // Whoever holds such an object's blob loads it again, so flushing it
    // takes nothing from anyone. Sessions show nothing of their maker and
    // are left alone. Sent straight through the inner TCTI, between two of
    // ESAPI's commands.
    void flush_own_leftovers(const TPM2B_NAME& primary_name) noexcept;

    // For a TPM with no room left for the storage primary: flushes the
    // transient objects of the snapshot that are primaries of the owner
    // hierarchy made from `primary_template` (the same public area but for
    // the unique field), as their TPM2_ReadPublic shows. Such a primary is
    // derived again by anyone at will. True if one was flushed.
    bool flush_lookalike_primaries(const TPMT_PUBLIC& primary_template) noexcept;
    // ESAPI is done: an answer it never took means the track is lost.
    void closing() noexcept {
        if (awaiting_) {
            lost_track_ = true;  // ESAPI gave up before it took the last answer
        }
    }

    // Flushes every held handle, once, with TPM2_FlushContext sent straight
    // through the device TCTI (ESAPI must be finalised by now). With
    // `sweep`, a lost track (or doubt) and a snapshot, also flushes every
    // transient object and loaded session the TPM lists that the snapshot
    // does not hold: only for a device that no one else can have open at the same
    // time. Returns false if the device TCTI could
    // not carry a command (it may still wait for an answer it failed to
    // read): then only a fresh device TCTI (retarget) can finish the job.
    bool flush_leftovers(bool sweep) noexcept;

    // Sends what flush_leftovers sends through `inner` from now on; ESAPI
    // must be finalised.
    void retarget(TSS2_TCTI_CONTEXT* inner) noexcept { inner_ = inner; }

private:
    static TSS2_RC transmit(TSS2_TCTI_CONTEXT* ctx, size_t size, const std::uint8_t* command);
    static TSS2_RC receive(TSS2_TCTI_CONTEXT* ctx, size_t* size, std::uint8_t* response, std::int32_t timeout);
    static void finalize(TSS2_TCTI_CONTEXT* ctx);
    static TSS2_RC cancel(TSS2_TCTI_CONTEXT* ctx);
    static TSS2_RC get_poll_handles(TSS2_TCTI_CONTEXT* ctx, TSS2_TCTI_POLL_HANDLE* handles, size_t* num);
    static TSS2_RC set_locality(TSS2_TCTI_CONTEXT* ctx, std::uint8_t locality);
    static TSS2_RC make_sticky(TSS2_TCTI_CONTEXT* ctx, TPM2_HANDLE* handle, std::uint8_t sticky);
    static HandleTrackingTcti& self(TSS2_TCTI_CONTEXT* ctx) noexcept;

    void watch_command(const std::uint8_t* command, size_t size) noexcept;
    void watch_answer(const std::uint8_t* response, size_t size) noexcept;
    void forget(TPM2_HANDLE handle) noexcept;
    bool in_snapshot(TPM2_HANDLE handle) const noexcept;
    // What TPM2_ReadPublic says of a transient object.
    struct PublicOf {
        TPM2_HANDLE handle = 0;
        raw::PublicArea public_area;
    };
    // The object's public area, read at most once per call; null if it
    // could not be read whole.
    const PublicOf* public_of(TPM2_HANDLE object) noexcept;
    // Whether TPM2_ReadPublic of `object` shows it as the storage primary
    // or one of its children.
    bool made_by_us(TPM2_HANDLE object, const TPM2B_NAME& primary_name) noexcept;
    static bool looks_like(const PublicOf& read, const TPMT_PUBLIC& primary_template) noexcept;
    static void remember(std::vector<TPM2_HANDLE>& list, TPM2_HANDLE handle) noexcept;
    // One command through the device TCTI; the answer's response code, or
    // a TSS code when it could not be exchanged.
    TSS2_RC exchange(const std::uint8_t* command, size_t size, std::vector<std::uint8_t>& answer) noexcept;
    bool flush_now(TPM2_HANDLE handle) noexcept;
    // The handles of `first`'s type that the TPM lists; none if the list
    // could not be read whole: an answer that failed, a list that did not
    // fit in one answer, bytes left over or missing, or a list that is not
    // strictly ascending inside the range asked for.
    std::optional<std::vector<TPM2_HANDLE>> listed(TPM2_HANDLE first) noexcept;
    // The list of `first`'s type once two reads agree (an empty one at
    // once), read at most max_list_reads times; none otherwise. The
    // handles of every whole read are added to `seen` when it is given.
    std::optional<std::vector<TPM2_HANDLE>> agreed(TPM2_HANDLE first, std::vector<TPM2_HANDLE>* seen) noexcept;
    // Transient objects, then loaded sessions, then (`with_saved`) saved
    // sessions, each list agreed; none if one is not. With `seen`, every
    // list is read whatever became of the one before.
    std::optional<std::vector<TPM2_HANDLE>> loaded(bool with_saved, std::vector<TPM2_HANDLE>* seen) noexcept;

    // Must stay the first member: ESAPI sees the address of this object as
    // a TSS2_TCTI_CONTEXT.
    TSS2_TCTI_CONTEXT_COMMON_V2 common_{};
    TSS2_TCTI_CONTEXT* inner_;
    std::vector<TPM2_HANDLE> held_;
    bool lost_track_ = false;
    bool channel_broken_ = false;
    std::uint64_t flushes_sent_ = 0;
    std::optional<std::vector<TPM2_HANDLE>> snapshot_;
    // The command whose answer is awaited.
    std::uint32_t pending_code_ = 0;
    bool awaiting_ = false;
    // What a successful answer to it shows the TPM released.
    std::vector<TPM2_HANDLE> releasing_;
    // The public areas read so far.
    std::vector<PublicOf> publics_;
};

}  // namespace tavek
