#include "attestation_checks.hpp"

#include <tss2/tss2_mu.h>

#include <cstddef>

namespace tavek::testing {

std::optional<std::vector<Bytes>> length_prefixed_fields(const Bytes& bytes) {
    std::vector<Bytes> fields;
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 4) {
            return std::nullopt;
        }
        const std::size_t length = std::size_t{bytes[at]} | std::size_t{bytes[at + 1]} << 8 |
                                   std::size_t{bytes[at + 2]} << 16 | std::size_t{bytes[at + 3]} << 24;
        at += 4;
        if (bytes.size() - at < length) {
            return std::nullopt;
        }
        fields.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                            bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    return fields;
}

std::optional<TPMS_ATTEST> unmarshal_attest(const Bytes& bytes) {
    TPMS_ATTEST attest{};
    std::size_t offset = 0;
    if (Tss2_MU_TPMS_ATTEST_Unmarshal(bytes.data(), bytes.size(), &offset, &attest) != TSS2_RC_SUCCESS ||
        offset != bytes.size()) {
        return std::nullopt;
    }
    return attest;
}

Bytes bytes_of(const TPM2B_DATA& data) { return Bytes(data.buffer, data.buffer + data.size); }
Bytes bytes_of(const TPM2B_DIGEST& digest) { return Bytes(digest.buffer, digest.buffer + digest.size); }

}  // namespace tavek::testing
