#pragma once
// Test-side readers for what the attestation calls hand out: the quote's
// length-prefixed fields and the attestation structure. They use tpm2-tss's
// unmarshalling, not the plug-in's code.
#include <tss2/tss2_tpm2_types.h>

#include <optional>
#include <vector>

#include "support/plugin_calls.hpp"

namespace tavek::testing {

// Splits `bytes` into fields of a 32-bit little-endian length and that many
// bytes. Empty if a length runs past the end.
std::optional<std::vector<Bytes>> length_prefixed_fields(const Bytes& bytes);

// Empty unless `bytes` unmarshals to a TPMS_ATTEST with nothing left over.
std::optional<TPMS_ATTEST> unmarshal_attest(const Bytes& bytes);

Bytes bytes_of(const TPM2B_DATA& data);
Bytes bytes_of(const TPM2B_DIGEST& digest);

}  // namespace tavek::testing
