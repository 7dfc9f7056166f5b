// SPDX-License-Identifier: Apache-2.0
#pragma once
// One open path to the TPM for one call: the TCTI context, the ESAPI
// context over it, and the record of every ESYS handle the call made that
// still has to be released. The destructor is the close: it flushes or
// closes whatever is still recorded, so any failure can simply return.
//
// ESAPI talks to the device through a HandleTrackingTcti of ours, which
// sees every handle the TPM hands out and every flush that succeeds. The
// close first releases the record through ESAPI; whatever the TPM still
// holds for this call after that (ESAPI had given up, or never learned a
// handle because it failed while reading the answer that carried it) is
// flushed through the device TCTI directly.
//
// The device is reached through a TCTI of our own (transport/device_tcti.hpp), whose
// descriptor is close-on-exec from the moment it is opened.
//
// On /dev/tpm0, and only there, the connection lists the transient objects,
// loaded sessions and saved sessions right after open (the snapshot), and
// a close in doubt also flushes every transient object and loaded session
// the TPM lists then that is not in the snapshot. In doubt is a call that
// did not report success (call_succeeded: what the record still holds at
// close is a failed call's), and one where the stack lost track of the TPM
// (an answer that could not be read, a handle of the wrong kind, a flush
// whose answer did not say success). That node admits one opener at a
// time and no resource manager sits behind it: what is loaded beyond the
// snapshot was made while our descriptor was open, so it is this call's,
// and left alone it fills the TPM's few slots and fails every later call.
// What the snapshot holds was left by other programs (the kernel keeps it
// after they close the node) and is never touched, even when a damaged
// answer names one of them as this call's; only objects that a
// TPM2_ReadPublic proves to be this plug-in's own (a copy of the storage
// primary or a child of it, loaded again from its blob by anyone who holds
// it) are flushed, and, when the TPM has no room for the storage primary,
// primaries made from its template. Sessions tell nothing of who started
// them and are always left. Each list of the snapshot is read until two
// reads agree (a bounded number of times); without it the call fails
// before it makes anything, with "TPM context: cannot read the TPM's list
// of loaded handles". Through /dev/tpmrm0 the kernel keeps each
// descriptor's handles apart and flushes them when it is closed, so only
// handles this call was given are ever flushed there.
//
// A handle is flushed at most once: once its TPM2_FlushContext went out,
// whatever the answer, neither the record nor the tracker flushes it again.
#include <cstdint>
#include <memory>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_tcti.h>
#include <utility>
#include <vector>

#include "backend/device_node.hpp"
#include "backend/result.hpp"
#include "backend/transport/device_tcti.hpp"
#include "backend/transport/handle_tracking_tcti.hpp"

namespace tavek {

enum class Release : std::uint8_t {
    Flush,  // sessions and transient objects: Esys_FlushContext
    Close,  // ESYS objects for existing TPM entities: Esys_TR_Close
};

struct FinalizeEsys {
    void operator()(ESYS_CONTEXT* esys) const noexcept { Esys_Finalize(&esys); }
};
// The one owner of an ESAPI context.
using EsysContext = std::unique_ptr<ESYS_CONTEXT, FinalizeEsys>;

class TpmConnection {
public:
    static Result<TpmConnection> open();

    TpmConnection(TpmConnection&& other) noexcept;
    TpmConnection& operator=(TpmConnection&&) = delete;
    TpmConnection(const TpmConnection&) = delete;
    TpmConnection& operator=(const TpmConnection&) = delete;
    ~TpmConnection();

    ESYS_CONTEXT* esys() const noexcept { return esys_.get(); }

    // Records a handle that the call just made, right after the ESAPI call
    // that made it succeeded.
    void record(ESYS_TR handle, Release action);
    // Esys_FlushContext without a session; on success the handle leaves the
    // record, and on a failure after the command went out too. Returns the
    // bare cause on failure.
    Status flush(ESYS_TR handle);
    // Flush whose outcome the caller ignores (end of an operation's work).
    void flush_ignoring_outcome(ESYS_TR handle);
    // On /dev/tpm0, when objects were loaded before this call began: flushes
    // those that are copies of the storage primary `primary` or children of
    // it (HandleTrackingTcti::flush_own_leftovers). Sessions are left.
    void flush_own_leftovers(ESYS_TR primary) noexcept;

    // For a TPM with no room for the storage primary, on /dev/tpm0, when
    // objects were loaded before this call began: flushes those that are
    // primaries of the owner hierarchy made from `primary_template`
    // (HandleTrackingTcti::flush_lookalike_primaries). True if one was.
    bool flush_lookalike_primaries(const TPMT_PUBLIC& primary_template) noexcept;

    // The operation has its result: the close need not doubt what the TPM
    // holds. Without it the close of a connection on /dev/tpm0 sweeps.
    void call_succeeded() noexcept { succeeded_ = true; }

    // What is still recorded (for tests).
    const std::vector<std::pair<ESYS_TR, Release>>& recorded() const noexcept { return record_; }

private:
    TpmConnection(DeviceTctiPtr tcti, std::unique_ptr<HandleTrackingTcti> tracker, EsysContext esys,
                  bool exclusive_node) noexcept
        : tcti_(std::move(tcti)),
          tracker_(std::move(tracker)),
          esys_(std::move(esys)),
          exclusive_node_(exclusive_node) {}
    void close() noexcept;
    void flush_through_fresh_tcti() noexcept;
    // Removes a handle recorded with the action flush; false if none is.
    bool drop(ESYS_TR handle) noexcept;

    // Declared in the order of their use: ESAPI over the tracker over the
    // device, so that even without close() they go in the right order.
    DeviceTctiPtr tcti_;
    std::unique_ptr<HandleTrackingTcti> tracker_;  // between ESAPI and tcti_
    EsysContext esys_;
    bool exclusive_node_ = false;  // /dev/tpm0: no resource manager
    bool succeeded_ = false;
    std::vector<std::pair<ESYS_TR, Release>> record_;
};

}  // namespace tavek
