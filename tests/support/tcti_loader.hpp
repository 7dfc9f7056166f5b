// SPDX-License-Identifier: Apache-2.0
#pragma once
// Tests reach the TPM through tpm2-tss's own loader and device TCTI, as a
// plain ESAPI program would: opening it without keeping what a failed
// attempt leaves.
#include <tss2/tss2_tcti.h>

namespace tavek::testing {

// Tss2_TctiLdr_Initialize(config, out), except that on failure nothing is
// left allocated and *out is null. On success *out is the loader context,
// to be released with Tss2_TctiLdr_Finalize as usual.
TSS2_RC initialize_tcti_loader(const char* config, TSS2_TCTI_CONTEXT** out) noexcept;

}  // namespace tavek::testing
