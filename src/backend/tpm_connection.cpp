// SPDX-License-Identifier: Apache-2.0
#include "backend/tpm_connection.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "backend/causes.hpp"
#include "backend/esys_ptr.hpp"
#include "backend/labels.hpp"
#include "backend/rc_text.hpp"
#include "backend/session_crypto/callbacks.hpp"
#include "backend/transport/device_tcti.hpp"

namespace tavek {

namespace {

// A node that is not there keeps the TCTI's own text; any other reason
// (busy, permission, no descriptors left, no device behind the node) is
// what the user can act on, so it is named.
std::string open_failure(const char* node, TSS2_RC rc, int open_errno) {
    if (open_errno == 0 || open_errno == ENOENT) {
        return std::string(label::connection) + rc_text(rc);
    }
    const char* reason = ::strerrordesc_np(open_errno);
    return std::string(label::connection).append(label::cannot_open).append(node) + ": " +
           (reason != nullptr ? std::string(reason) : "error " + std::to_string(open_errno));
}

}  // namespace

Result<TpmConnection> TpmConnection::open() {
    const char* node = choose_device_node();
    // By the name, not the address: the same literal may have two.
    const bool exclusive_node = std::strcmp(node, tpm_node) == 0;
    TSS2_TCTI_CONTEXT* tcti_raw = nullptr;
    int open_errno = 0;
    TSS2_RC rc = open_device_tcti(node, &tcti_raw, &open_errno);
    DeviceTctiPtr tcti(tcti_raw);
    if (rc != TSS2_RC_SUCCESS) {
        return fail(open_failure(node, rc, open_errno));
    }
    auto tracker = std::make_unique<HandleTrackingTcti>(tcti.get());
    // What is loaded now is another program's: the kernel keeps it after
    // that program closed /dev/tpm0. A sweep spares it. Without the list,
    // nothing this call left could ever be told from another program's,
    // so the call makes nothing.
    if (exclusive_node && !tracker->take_snapshot()) {
        return fail(std::string(label::connection).append(cause::handle_list_unreadable));
    }
    ESYS_CONTEXT* esys_raw = nullptr;
    rc = Esys_Initialize(&esys_raw, tracker->context(), nullptr);
    EsysContext esys(esys_raw);
    if (rc != TSS2_RC_SUCCESS) {
        return fail(std::string(label::connection) + rc_text(rc));
    }
    rc = use_session_crypto(esys.get());
    if (rc != TSS2_RC_SUCCESS) {
        return fail(std::string(label::connection) + rc_text(rc));
    }
    return TpmConnection(std::move(tcti), std::move(tracker), std::move(esys), exclusive_node);
}

void TpmConnection::flush_through_fresh_tcti() noexcept {
    TSS2_TCTI_CONTEXT* fresh_raw = nullptr;
    if (open_device_tcti(tpm_node, &fresh_raw) != TSS2_RC_SUCCESS) {
        return;
    }
    DeviceTctiPtr fresh(fresh_raw);
    tracker_->retarget(fresh.get());
    (void)tracker_->flush_leftovers(true);
}

TpmConnection::TpmConnection(TpmConnection&& other) noexcept
    : tcti_(std::move(other.tcti_)),
      tracker_(std::move(other.tracker_)),
      esys_(std::move(other.esys_)),
      exclusive_node_(other.exclusive_node_),
      succeeded_(other.succeeded_),
      record_(std::move(other.record_)) {
    other.record_.clear();
}

TpmConnection::~TpmConnection() { close(); }

void TpmConnection::record(ESYS_TR handle, Release action) { record_.emplace_back(handle, action); }

Status TpmConnection::flush(ESYS_TR handle) {
    if (handle == ESYS_TR_NONE) {
        return fail(cause::bad_value);
    }
    const std::uint64_t flushes_before = tracker_->flushes_sent();
    TSS2_RC rc = Esys_FlushContext(esys_.get(), handle);
    if (rc != TSS2_RC_SUCCESS) {
        if (tracker_->flushes_sent() != flushes_before) {
            // The command reached the TPM, which may have flushed the
            // handle whatever its answer said, and hands a freed session
            // handle straight out again, to anyone. Flushing it a second
            // time could hit another client's session; the kernel (on
            // /dev/tpmrm0) or the close's sweep (on /dev/tpm0) takes care
            // of it instead.
            drop(handle);
        }
        return fail(rc_text(rc));
    }
    if (!drop(handle)) {
        return fail(cause::bad_handle_state);
    }
    return {};
}

bool TpmConnection::drop(ESYS_TR handle) noexcept {
    auto entry = std::find(record_.begin(), record_.end(), std::pair{handle, Release::Flush});
    if (entry == record_.end()) {
        return false;
    }
    record_.erase(entry);
    return true;
}

void TpmConnection::flush_own_leftovers(ESYS_TR primary) noexcept {
    // A clean TPM (or /dev/tpmrm0, with no snapshot) costs nothing here.
    if (!exclusive_node_ || !tracker_->snapshot_has_objects()) {
        return;
    }
    EsysPtr<TPM2B_NAME> name;
    const TSS2_RC rc = Esys_TR_GetName(esys_.get(), primary, out(name));
    if (rc != TSS2_RC_SUCCESS || name == nullptr) {
        return;
    }
    tracker_->flush_own_leftovers(*name);
}

bool TpmConnection::flush_lookalike_primaries(const TPMT_PUBLIC& primary_template) noexcept {
    if (!exclusive_node_ || !tracker_->snapshot_has_objects()) {
        return false;
    }
    return tracker_->flush_lookalike_primaries(primary_template);
}

void TpmConnection::flush_ignoring_outcome(ESYS_TR handle) {
    // Its outcome does not count; a handle whose flush never reached the TPM
    // stays recorded and the close tries again.
    (void)flush(handle);
}

void TpmConnection::close() noexcept {
    if (tracker_ != nullptr) {
        tracker_->closing();
        if (!succeeded_) {
            // A failed call may have lost a handle in an answer that ESAPI
            // could not take apart, where the tracker saw nothing wrong.
            tracker_->doubt();
        }
    }
    if (esys_ != nullptr) {
        // Each flush here goes out at most once; whatever its answer, the
        // tracker no longer holds that handle.
        for (auto& [handle, action] : record_) {
            if (action != Release::Flush) {
                continue;
            }
            if (Esys_FlushContext(esys_.get(), handle) == TSS2_RC_SUCCESS) {
                handle = ESYS_TR_NONE;
            }
        }
        for (auto& [handle, action] : record_) {
            if (action == Release::Close && handle != ESYS_TR_NONE &&
                Esys_TR_Close(esys_.get(), &handle) == TSS2_RC_SUCCESS) {
                handle = ESYS_TR_NONE;
            }
        }
        // Whatever ESAPI could not release it drops here; the TPM's own
        // copies of those handles are still known to the tracker.
        esys_.reset();
    }
    const bool finished = tracker_ == nullptr || tracker_->flush_leftovers(exclusive_node_);
    tcti_.reset();
    if (!finished && exclusive_node_) {
        // The device TCTI is stuck on an answer it failed to read. On
        // /dev/tpmrm0 the kernel flushes what our descriptor held now that
        // it is closed; /dev/tpm0 leaves it all loaded, so a fresh
        // descriptor finishes the work.
        flush_through_fresh_tcti();
    }
    record_.clear();
}

}  // namespace tavek
