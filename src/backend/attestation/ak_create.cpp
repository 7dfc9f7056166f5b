// SPDX-License-Identifier: Apache-2.0
#include "backend/attestation/attestation.hpp"
#include "backend/blob_creation.hpp"
#include "backend/labels.hpp"
#include "backend/signing/signing.hpp"
#include "backend/storage_primary.hpp"
#include "backend/tpm_connection.hpp"

namespace tavek {

// A restricted signing key: the TPM uses it only to sign structures it
// generated itself, such as quotes.
Result<HeapBuffer> ak_create() {
    TAVEK_TRY(tpm, TpmConnection::open());
    TAVEK_TRY(primary, create_storage_primary(*tpm));
    TAVEK_TRY(blob, create_child_blob(*tpm, *primary, ecdsa_key_template(true),
                                      {label::create_ak, label::marshal_ak_public}));
    tpm->call_succeeded();
    return std::move(*blob);
}

}  // namespace tavek
