// SPDX-License-Identifier: Apache-2.0
#pragma once
// Checks on structures that come back from the TPM or from a blob, before
// the library relies on them. Each returns the bare cause on failure.
#include <cstddef>
#include <tss2/tss2_tpm2_types.h>

#include "backend/result.hpp"

namespace tavek {

// Capacity of a TPM2B_PRIVATE buffer as the TPM defines it.
inline constexpr std::size_t max_private_size = 1550;

// A public area the library can handle: known type and nameAlg, and known
// algorithm identifiers in its parameters.
Status check_public_area(const TPMT_PUBLIC& area);

// The creation outputs of TPM2_CreatePrimary and TPM2_Create are converted
// (and then dropped): they must at least hold consistent values.
Status check_creation_outputs(const TPM2B_CREATION_DATA* data, const TPM2B_DIGEST* hash,
                              const TPMT_TK_CREATION* ticket);

}  // namespace tavek
