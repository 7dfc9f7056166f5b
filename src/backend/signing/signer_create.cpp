// SPDX-License-Identifier: Apache-2.0
#include "backend/blob_creation.hpp"
#include "backend/labels.hpp"
#include "backend/signing/signing.hpp"
#include "backend/storage_primary.hpp"
#include "backend/tpm_connection.hpp"

namespace tavek {

// Builds the public template for P-256 ECDSA keys and uses its unrestricted form to make a new
// signer blob. The connection must be open before the storage primary can be made, and the primary
// must exist before the child created under it.
TPMT_PUBLIC ecdsa_key_template(bool restricted) {
    TPMT_PUBLIC area{};
    area.type = TPM2_ALG_ECC;
    area.nameAlg = TPM2_ALG_SHA256;
    area.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
                            TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_SIGN_ENCRYPT;
    if (restricted) {
        area.objectAttributes |= TPMA_OBJECT_RESTRICTED;
    }
    TPMS_ECC_PARMS& ecc = area.parameters.eccDetail;
    ecc.symmetric.algorithm = TPM2_ALG_NULL;
    ecc.scheme.scheme = TPM2_ALG_ECDSA;
    ecc.scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    ecc.curveID = TPM2_ECC_NIST_P256;
    ecc.kdf.scheme = TPM2_ALG_NULL;
    return area;
}

Result<HeapBuffer> signer_create() {
    TAVEK_TRY(tpm, TpmConnection::open());
    TAVEK_TRY(primary, create_storage_primary(*tpm));
    TAVEK_TRY(blob, create_child_blob(*tpm, *primary, ecdsa_key_template(false),
                                      {label::create_signer, label::marshal_signer_public}));
    // Reached only once the blob exists, so a failure in an earlier step leaves the close in doubt
    // about what the TPM holds.
    tpm->call_succeeded();
    return std::move(*blob);
}

}  // namespace tavek
