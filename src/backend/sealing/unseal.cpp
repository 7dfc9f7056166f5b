// SPDX-License-Identifier: Apache-2.0
#include "backend/causes.hpp"
#include "backend/child_object.hpp"
#include "backend/esys_ptr.hpp"
#include "backend/labels.hpp"
#include "backend/memory/stack_scrub.hpp"
#include "backend/object_blob.hpp"
#include "backend/rc_text.hpp"
#include "backend/sealing/sealing.hpp"
#include "backend/session.hpp"
#include "backend/storage_primary.hpp"
#include "backend/tpm_connection.hpp"

namespace tavek {
namespace {

// TPM2_Unseal in a session salted with the storage primary, so the secret
// travels back under a key the bus never shows.
Result<WipingBuffer> unseal_object(TpmConnection& tpm, ESYS_TR object, const StoragePrimary& primary) {
    return in_command_session(tpm, primary.handle, [&](ESYS_TR session) -> Result<WipingBuffer> {
        EsysPtr<TPM2B_SENSITIVE_DATA> out_data;
        TSS2_RC rc = Esys_Unseal(tpm.esys(), object, session, ESYS_TR_NONE, ESYS_TR_NONE, out(out_data));
        // tpm2-tss decrypted the secret on its stack and left it there.
        scrub_stack_below();
        if (rc != TSS2_RC_SUCCESS) {
            return fail(rc_text(rc));
        }
        if (!out_data) {
            return fail(cause::bad_reference);
        }
        if (out_data->size > max_secret_size) {
            return fail(cause::bad_size);
        }
        return WipingBuffer::copy_of({out_data->buffer, out_data->size});
    });
}

}  // namespace

Result<HeapBuffer> unseal(std::span<const std::uint8_t> sealed_blob) {
    TAVEK_TRY(blob, decode_object_blob(sealed_blob, BlobKind::Sealed));
    TAVEK_TRY(tpm, TpmConnection::open());
    TAVEK_TRY(primary, create_storage_primary(*tpm));
    TAVEK_TRY(object, labelled(label::load_sealed,
                               load_child_object(*tpm, *primary, std::move(blob->private_part), blob->public_area)));
    TAVEK_TRY(secret, labelled(label::unseal, unseal_object(*tpm, *object, *primary)));
    tpm->flush_ignoring_outcome(*object);
    tpm->flush_ignoring_outcome(primary->handle);
    tpm->call_succeeded();
    return HeapBuffer::copy_of(secret->bytes());
}

}  // namespace tavek
