// SPDX-License-Identifier: Apache-2.0
#include "backend/tpm_connection.hpp"

#include <algorithm>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <tss2/tss2_tctildr.h>

#include "backend/causes.hpp"
#include "backend/rc_text.hpp"
#include "backend/tcti_loader.hpp"

namespace tavek {

const char* choose_device_node() noexcept {
    struct stat status = {};
    // Any success counts, whatever the file's type or mode: if the resource
    // manager's node is there but unusable, the open fails and says why.
    if (::stat(tpmrm_node, &status) == 0) {
        return tpmrm_node;
    }
    return tpm_node;
}

Result<std::string> device_config_text() {
    std::string text = "device";
    text += ':';
    text += choose_device_node();
    return text;
}

namespace {

// The device TCTI opens the node without O_CLOEXEC. A host that forks and
// execs on another thread while a call runs would hand the child our TPM,
// and /dev/tpm0, which admits one opener, would then stay blocked for as
// long as the child lives.
void close_on_exec(TSS2_TCTI_CONTEXT* tcti) noexcept {
    TSS2_TCTI_POLL_HANDLE handles[4];
    size_t count = sizeof handles / sizeof handles[0];
    if (Tss2_Tcti_GetPollHandles(tcti, handles, &count) != TSS2_RC_SUCCESS) {
        return;
    }
    for (size_t i = 0; i < count && i < sizeof handles / sizeof handles[0]; ++i) {
        const int flags = ::fcntl(handles[i].fd, F_GETFD);
        if (flags >= 0) {
            (void)::fcntl(handles[i].fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
}

}  // namespace

Result<TpmConnection> TpmConnection::open() {
    Result<std::string> config = labelled("device config: ", device_config_text());
    if (!config) {
        return fail(std::move(config.error()));
    }
    const bool exclusive_node = config->ends_with(tpm_node);
    TSS2_TCTI_CONTEXT* tcti = nullptr;
    TSS2_RC rc = initialize_tcti_loader(config->c_str(), &tcti);
    config->clear();
    if (rc != TSS2_RC_SUCCESS) {
        return fail("TPM context: " + rc_text(rc));
    }
    close_on_exec(tcti);
    auto tracker = std::make_unique<HandleTrackingTcti>(tcti);
    ESYS_CONTEXT* esys = nullptr;
    rc = Esys_Initialize(&esys, tracker->context(), nullptr);
    if (rc != TSS2_RC_SUCCESS) {
        Tss2_TctiLdr_Finalize(&tcti);
        return fail("TPM context: " + rc_text(rc));
    }
    return TpmConnection(tcti, std::move(tracker), esys, exclusive_node);
}

void TpmConnection::flush_through_fresh_tcti() noexcept {
    static constexpr char config[] = "device:/dev/tpm0";
    TSS2_TCTI_CONTEXT* fresh = nullptr;
    if (initialize_tcti_loader(config, &fresh) != TSS2_RC_SUCCESS) {
        return;
    }
    close_on_exec(fresh);
    tracker_->retarget(fresh);
    (void)tracker_->flush_leftovers(true);
    Tss2_TctiLdr_Finalize(&fresh);
}

TpmConnection::TpmConnection(TpmConnection&& other) noexcept
    : tcti_(std::exchange(other.tcti_, nullptr)),
      tracker_(std::move(other.tracker_)),
      esys_(std::exchange(other.esys_, nullptr)),
      exclusive_node_(other.exclusive_node_),
      record_(std::move(other.record_)) {
    other.record_.clear();
}

TpmConnection::~TpmConnection() { close(); }

void TpmConnection::record(ESYS_TR handle, Release action) { record_.emplace_back(handle, action); }

Status TpmConnection::flush(ESYS_TR handle) {
    if (handle == ESYS_TR_NONE) {
        return fail(cause::bad_value);
    }
    TSS2_RC rc = Esys_FlushContext(esys_, handle);
    if (rc != TSS2_RC_SUCCESS) {
        return fail(rc_text(rc));
    }
    auto entry = std::find(record_.begin(), record_.end(), std::pair{handle, Release::Flush});
    if (entry == record_.end()) {
        return fail(cause::bad_handle_state);
    }
    record_.erase(entry);
    return {};
}

void TpmConnection::flush_ignoring_outcome(ESYS_TR handle) {
    // Its outcome does not count; a handle it could not flush stays recorded
    // and the close tries again.
    (void)flush(handle);
}

void TpmConnection::close() noexcept {
    if (tracker_ != nullptr) {
        tracker_->closing();
    }
    if (esys_ != nullptr) {
        for (auto& [handle, action] : record_) {
            if (action == Release::Flush && Esys_FlushContext(esys_, handle) == TSS2_RC_SUCCESS) {
                handle = ESYS_TR_NONE;
            }
        }
        for (auto& [handle, action] : record_) {
            if (action == Release::Close && handle != ESYS_TR_NONE &&
                Esys_TR_Close(esys_, &handle) == TSS2_RC_SUCCESS) {
                handle = ESYS_TR_NONE;
            }
        }
        // Whatever ESAPI could not release it drops here; the TPM's own
        // copies of those handles are still known to the tracker.
        Esys_Finalize(&esys_);
    }
    const bool finished = tracker_ == nullptr || tracker_->flush_leftovers(exclusive_node_);
    if (tcti_ != nullptr) {
        Tss2_TctiLdr_Finalize(&tcti_);
    }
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
