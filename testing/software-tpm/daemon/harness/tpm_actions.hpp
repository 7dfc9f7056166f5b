// SPDX-License-Identifier: Apache-2.0
// Commands the daemon sends to the TPM on its own, between client commands
// and outside every wire log.
#pragma once

#include "stages/tpm/swtpm_link.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavek::swtpm {

struct HandleCensus {
    std::vector<std::uint32_t> transient;
    std::vector<std::uint32_t> loaded_sessions;
    std::vector<std::uint32_t> saved_sessions;
};

// TPM2_GetCapability(TPM_CAP_HANDLES) from 0x80000000, 0x02000000 and
// 0x03000000, following moreData.
std::optional<HandleCensus> take_census(SwtpmLink& tpm, std::string& error);
std::string census_text(const HandleCensus& census);

// TPM2_DictionaryAttackLockReset on the lockout hierarchy, with its empty
// password. Returns the response code, nullopt if swtpm did not answer.
std::optional<std::uint32_t> reset_lockout(SwtpmLink& tpm);

// Flushes every transient object, loaded session and saved session the TPM
// lists. Returns how many were flushed; a non-empty error says what could
// not be flushed (nullopt: not even the census worked).
std::optional<unsigned> flush_everything(SwtpmLink& tpm, std::string& error);

// TPM2_FlushContext of one handle; true if the TPM flushed it.
bool flush_one(SwtpmLink& tpm, std::uint32_t handle);

}  // namespace tavek::swtpm
