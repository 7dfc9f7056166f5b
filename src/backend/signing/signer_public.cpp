// SPDX-License-Identifier: Apache-2.0
#include "backend/child_object.hpp"
#include "backend/labels.hpp"
#include "backend/object_blob.hpp"
#include "backend/signing/encodings.hpp"
#include "backend/signing/signing.hpp"
#include "backend/storage_primary.hpp"
#include "backend/tpm_connection.hpp"

namespace tavek {

// The point comes from the TPM's copy of the loaded key, not from the blob,
// so a blob that does not load yields no key.
Result<HeapBuffer> signer_public(std::span<const std::uint8_t> signer_blob) {
    TAVEK_TRY(blob, decode_object_blob(signer_blob, BlobKind::Signer));
    TAVEK_TRY(tpm, TpmConnection::open());
    TAVEK_TRY(primary, create_storage_primary(*tpm));
    TAVEK_TRY(key, labelled(label::load_signer,
                            load_child_object(*tpm, *primary, std::move(blob->private_part), blob->public_area)));
    TAVEK_TRY(area, labelled(label::read_public_signer, read_object_public(*tpm, *key)));
    tpm->flush_ignoring_outcome(*key);
    tpm->flush_ignoring_outcome(primary->handle);
    TAVEK_TRY(point, encode_ecc_public_key(*area));
    tpm->call_succeeded();
    return std::move(*point);
}

}  // namespace tavek
