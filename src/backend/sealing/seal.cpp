// SPDX-License-Identifier: Apache-2.0
#include "backend/blob_creation.hpp"
#include "backend/causes.hpp"
#include "backend/labels.hpp"
#include "backend/sealing/sealing.hpp"
#include "backend/storage_primary.hpp"
#include "backend/tpm_connection.hpp"

namespace tavek {

TPMT_PUBLIC sealed_object_template() {
    // A keyed-hash object with neither sign nor decrypt is a sealed data
    // object; its data comes from the caller, not from the TPM.
    TPMT_PUBLIC area{};
    area.type = TPM2_ALG_KEYEDHASH;
    area.nameAlg = TPM2_ALG_SHA256;
    area.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_USERWITHAUTH;
    area.parameters.keyedHashDetail.scheme.scheme = TPM2_ALG_NULL;
    return area;
}

Result<HeapBuffer> seal(std::span<const std::uint8_t> secret) {
    TAVEK_TRY(tpm, TpmConnection::open());
    TAVEK_TRY(primary, create_storage_primary(*tpm));
    if (secret.size() > max_secret_size) {
        return fail(std::string(label::seal_sensitive).append(cause::bad_size));
    }
    // The secret crosses the bus inside TPM2_Create's first parameter, so
    // its session is salted with the storage primary: the encryption key
    // then depends on a value the bus never shows.
    TAVEK_TRY(blob, create_child_blob(*tpm, *primary, sealed_object_template(),
                                      {label::create_seal, label::marshal_sealed_public}, WipingBuffer::copy_of(secret),
                                      primary->handle));
    tpm->call_succeeded();
    return std::move(*blob);
}

}  // namespace tavek
