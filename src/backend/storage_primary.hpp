// SPDX-License-Identifier: Apache-2.0
#pragma once
// The ECC storage key under which every object of the library lives. The
// TPM derives it from the owner hierarchy's seed and one fixed template, so
// each call recreates the same key and nothing is kept on the TPM.
#include <tss2/tss2_esys.h>

#include "backend/result.hpp"
#include "backend/tpm_connection.hpp"

namespace tavek {

struct StoragePrimary {
    ESYS_TR handle;
};

// The storage primary's template: a restricted ECC P-256 decryption key
// with an empty unique field.
TPMT_PUBLIC storage_primary_template();

// TPM2_CreatePrimary under the owner hierarchy in a command session of its
// own. The error text already carries its label.
Result<StoragePrimary> create_storage_primary(TpmConnection& tpm);

}  // namespace tavek
