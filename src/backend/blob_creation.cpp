// SPDX-License-Identifier: Apache-2.0
#include "backend/blob_creation.hpp"

#include "backend/child_object.hpp"
#include "backend/object_blob.hpp"

namespace tavek {

// Takes over `sensitive_data` and passes it on to the creation. Each failure carries the caller's
// label for its step.
Result<HeapBuffer> create_child_blob(TpmConnection& tpm, const StoragePrimary& primary, const TPMT_PUBLIC& tmpl,
                                     const CreationLabels& labels, WipingBuffer sensitive_data, ESYS_TR salt_key) {
    TAVEK_TRY(child,
              labelled(labels.create, create_child_object(tpm, primary, tmpl, std::move(sensitive_data), salt_key)));
    TAVEK_TRY(marshalled_public, labelled(labels.marshal, marshal_public_area(child->public_area)));
    // The primary is flushed here although the caller owns the struct, so its handle must not be
    // used after a successful return.
    tpm.flush_ignoring_outcome(primary.handle);
    return encode_object_blob(child->private_part.bytes(), marshalled_public->bytes());
}

}  // namespace tavek
