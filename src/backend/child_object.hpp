// SPDX-License-Identifier: Apache-2.0
#pragma once
// TPM2_Create, TPM2_Load and TPM2_ReadPublic of children of the storage
// primary. They return bare causes; the calling operation adds its label.
#include <tss2/tss2_esys.h>

#include "backend/memory/wiping_buffer.hpp"
#include "backend/result.hpp"
#include "backend/storage_primary.hpp"
#include "backend/tpm_connection.hpp"

namespace tavek {

struct CreatedChild {
    WipingBuffer private_part;  // outPrivate's buffer, TPM-wrapped
    TPMT_PUBLIC public_area;    // outPublic: the template with the TPM's unique field
};

// Creates a child from `tmpl` with `sensitive_data` (at most 256 bytes,
// checked by the caller; empty for keys) in a command session of its own,
// salted with `salt_key` unless that is ESYS_TR_NONE. The child is not loaded.
Result<CreatedChild> create_child_object(TpmConnection& tpm, const StoragePrimary& primary, const TPMT_PUBLIC& tmpl,
                                         WipingBuffer sensitive_data = {}, ESYS_TR salt_key = ESYS_TR_NONE);

// Loads a child from its parts; returns its handle, recorded for flushing.
Result<ESYS_TR> load_child_object(TpmConnection& tpm, const StoragePrimary& primary, WipingBuffer private_part,
                                  const TPMT_PUBLIC& public_area);

// TPM2_ReadPublic of a loaded child, without a session.
Result<TPMT_PUBLIC> read_object_public(TpmConnection& tpm, ESYS_TR object);

}  // namespace tavek
