// SPDX-License-Identifier: Apache-2.0
#pragma once
// The tail that the three creating operations share: TPM2_Create of the
// child, marshalling of its public area, the flush of the storage primary
// (outcome ignored) and the blob.
#include <string_view>
#include <tss2/tss2_esys.h>

#include "backend/memory/heap_buffer.hpp"
#include "backend/memory/wiping_buffer.hpp"
#include "backend/result.hpp"
#include "backend/storage_primary.hpp"
#include "backend/tpm_connection.hpp"

namespace tavek {

struct CreationLabels {
    std::string_view create;   // "TPM2_Create (signer): "
    std::string_view marshal;  // "marshall signer public: "
};

Result<HeapBuffer> create_child_blob(TpmConnection& tpm, const StoragePrimary& primary, const TPMT_PUBLIC& tmpl,
                                     const CreationLabels& labels, WipingBuffer sensitive_data = {},
                                     ESYS_TR salt_key = ESYS_TR_NONE);

}  // namespace tavek
