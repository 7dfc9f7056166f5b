// SPDX-License-Identifier: Apache-2.0
#include "attestation_checks.hpp"

#include <tss2/tss2_mu.h>

#include <cstddef>

namespace tavek::testing {

std::optional<TPMS_ATTEST> unmarshal_attest(const Bytes& bytes) {
    TPMS_ATTEST attest{};
    // The unmarshaller succeeds even when bytes remain; only comparing offset with the input size
    // rejects trailing data.
    std::size_t offset = 0;
    if (Tss2_MU_TPMS_ATTEST_Unmarshal(bytes.data(), bytes.size(), &offset, &attest) != TSS2_RC_SUCCESS ||
        offset != bytes.size()) {
        return std::nullopt;
    }
    return attest;
}

// Only the first size bytes of the fixed-size buffer count; size 0 gives empty Bytes.
Bytes bytes_of(const TPM2B_DATA& data) { return Bytes(data.buffer, data.buffer + data.size); }
Bytes bytes_of(const TPM2B_DIGEST& digest) { return Bytes(digest.buffer, digest.buffer + digest.size); }

}  // namespace tavek::testing
