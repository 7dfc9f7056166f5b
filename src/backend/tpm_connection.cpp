#include "backend/tpm_connection.hpp"

#include <algorithm>
#include <string_view>
#include <sys/stat.h>
#include <tss2/tss2_tctildr.h>

#include "backend/causes.hpp"
#include "backend/rc_text.hpp"
#include "backend/tcti_loader.hpp"

namespace tavek {

const char* choose_device_node() noexcept {
    struct stat status;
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

Result<TpmConnection> TpmConnection::open() {
    Result<std::string> config = labelled("device config: ", device_config_text());
    if (!config) {
        return fail(std::move(config.error()));
    }
    TSS2_TCTI_CONTEXT* tcti = nullptr;
    TSS2_RC rc = initialize_tcti_loader(config->c_str(), &tcti);
    config->clear();
    if (rc != TSS2_RC_SUCCESS) {
        return fail("TPM context: " + rc_text(rc));
    }
    ESYS_CONTEXT* esys = nullptr;
    rc = Esys_Initialize(&esys, tcti, nullptr);
    if (rc != TSS2_RC_SUCCESS) {
        Tss2_TctiLdr_Finalize(&tcti);
        return fail("TPM context: " + rc_text(rc));
    }
    return TpmConnection(tcti, esys);
}

TpmConnection::TpmConnection(TpmConnection&& other) noexcept
    : tcti_(std::exchange(other.tcti_, nullptr)),
      esys_(std::exchange(other.esys_, nullptr)),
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
    if (esys_ != nullptr) {
        for (auto& [handle, action] : record_) {
            if (action == Release::Flush && Esys_FlushContext(esys_, handle) == TSS2_RC_SUCCESS) {
                handle = ESYS_TR_NONE;
            }
        }
        for (auto& [handle, action] : record_) {
            if (action == Release::Close && handle != ESYS_TR_NONE && Esys_TR_Close(esys_, &handle) == TSS2_RC_SUCCESS) {
                handle = ESYS_TR_NONE;
            }
        }
        // Whatever is left is abandoned; finalising the context drops it.
        Esys_Finalize(&esys_);
    }
    if (tcti_ != nullptr) {
        Tss2_TctiLdr_Finalize(&tcti_);
    }
    record_.clear();
}

}  // namespace tavek
