// Commands the daemon sends to the TPM on its own, between client commands
// and outside every wire log.
#pragma once

#include "swtpm_link.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavek::swtpm {

struct HandleCensus {
    std::vector<uint32_t> transient;
    std::vector<uint32_t> loaded_sessions;
    std::vector<uint32_t> saved_sessions;
};

// TPM2_GetCapability(TPM_CAP_HANDLES) from 0x80000000, 0x02000000 and
// 0x03000000, following moreData.
std::optional<HandleCensus> take_census(SwtpmLink& tpm, std::string& error);
std::string census_text(const HandleCensus& census);

}  // namespace tavek::swtpm
