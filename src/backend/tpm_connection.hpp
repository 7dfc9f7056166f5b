#pragma once
// One open path to the TPM for one call: the TCTI context, the ESAPI
// context over it, and the record of every ESYS handle the call made that
// still has to be released. The destructor is the close: it flushes or
// closes whatever is still recorded, so any failure can simply return.
#include <cstdint>
#include <string>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_tcti.h>
#include <utility>
#include <vector>

#include "backend/result.hpp"

namespace tavek {

enum class Release : std::uint8_t {
    Flush,  // sessions and transient objects: Esys_FlushContext
    Close,  // ESYS objects for existing TPM entities: Esys_TR_Close
};

inline constexpr const char* tpmrm_node = "/dev/tpmrm0";
inline constexpr const char* tpm_node = "/dev/tpm0";

// "/dev/tpmrm0" if a file-status query of it (following links) succeeds,
// else "/dev/tpm0".
const char* choose_device_node() noexcept;

// The TCTI loader's configuration text for the chosen node.
Result<std::string> device_config_text();

class TpmConnection {
public:
    static Result<TpmConnection> open();

    TpmConnection(TpmConnection&& other) noexcept;
    TpmConnection& operator=(TpmConnection&&) = delete;
    TpmConnection(const TpmConnection&) = delete;
    TpmConnection& operator=(const TpmConnection&) = delete;
    ~TpmConnection();

    ESYS_CONTEXT* esys() const noexcept { return esys_; }

    // Records a handle that the call just made, right after the ESAPI call
    // that made it succeeded.
    void record(ESYS_TR handle, Release action);
    // Esys_FlushContext without a session; on success the handle leaves the
    // record. Returns the bare cause on failure.
    Status flush(ESYS_TR handle);
    // Flush whose outcome the caller ignores (end of an operation's work).
    void flush_ignoring_outcome(ESYS_TR handle);

    // What is still recorded (for tests).
    const std::vector<std::pair<ESYS_TR, Release>>& recorded() const noexcept { return record_; }

private:
    TpmConnection(TSS2_TCTI_CONTEXT* tcti, ESYS_CONTEXT* esys) noexcept : tcti_(tcti), esys_(esys) {}
    void close() noexcept;

    TSS2_TCTI_CONTEXT* tcti_ = nullptr;
    ESYS_CONTEXT* esys_ = nullptr;
    std::vector<std::pair<ESYS_TR, Release>> record_;
};

}  // namespace tavek
