// SPDX-License-Identifier: Apache-2.0
#pragma once
// Test-side readers of the attestation structure a quote carries, with
// tpm2-tss's unmarshalling, not the plug-in's code.
#include <tss2/tss2_tpm2_types.h>

#include <optional>

#include "support/plugin_calls.hpp"

namespace tavek::testing {

// Empty unless `bytes` unmarshals to a TPMS_ATTEST with nothing left over.
std::optional<TPMS_ATTEST> unmarshal_attest(const Bytes& bytes);

Bytes bytes_of(const TPM2B_DATA& data);
Bytes bytes_of(const TPM2B_DIGEST& digest);

}  // namespace tavek::testing
