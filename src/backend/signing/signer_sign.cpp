// SPDX-License-Identifier: Apache-2.0
#include <cstring>

#include "backend/causes.hpp"
#include "backend/child_object.hpp"
#include "backend/esys_ptr.hpp"
#include "backend/fatal.hpp"
#include "backend/labels.hpp"
#include "backend/object_blob.hpp"
#include "backend/rc_text.hpp"
#include "backend/session.hpp"
#include "backend/session_crypto/callbacks.hpp"
#include "backend/signing/encodings.hpp"
#include "backend/signing/signing.hpp"
#include "backend/storage_primary.hpp"
#include "backend/tpm_connection.hpp"

namespace tavek {
namespace {

// SHA-256 over the caller's buffer in place, in one pass.
WipingBuffer sha256(std::span<const std::uint8_t> message) {
    WipingBuffer digest(32);
    if (!message_sha256(message, digest.data())) {
        fatal("SHA-256 failed");
    }
    return digest;
}

// Holds the digest in the form ESAPI takes. The destructor clears the whole structure, so this
// second copy is wiped on an early return as well as on success.
struct DigestIn {
    TPM2B_DIGEST value{};
    ~DigestIn() { wipe(&value, sizeof value); }
};

// The size test has to come before both the narrowing to UINT16 and the copy, as either would go
// wrong on an oversized digest. A SHA-256 digest gives size 32 and fills the first 32 bytes of the
// buffer; the rest stays zero.
Status wrap_digest(const WipingBuffer& digest, DigestIn& out) {
    if (digest.size() > sizeof(out.value.buffer)) {
        return fail(cause::bad_size);
    }
    out.value.size = static_cast<UINT16>(digest.size());
    std::memcpy(out.value.buffer, digest.data(), digest.size());
    return {};
}

Result<TPMT_SIGNATURE> sign_digest(TpmConnection& tpm, ESYS_TR key, const TPM2B_DIGEST& digest) {
    // Names the same scheme and hash that ecdsa_key_template fixes in the key; the TPM refuses a
    // scheme that differs from the key's own.
    const TPMT_SIG_SCHEME scheme{.scheme = TPM2_ALG_ECDSA, .details = {.ecdsa = {.hashAlg = TPM2_ALG_SHA256}}};
    // A null ticket: accepted for an unrestricted signing key only.
    const TPMT_TK_HASHCHECK validation{.tag = TPM2_ST_HASHCHECK, .hierarchy = TPM2_RH_NULL, .digest = {}};
    return in_command_session(tpm, [&](ESYS_TR session) -> Result<TPMT_SIGNATURE> {
        EsysPtr<TPMT_SIGNATURE> signature;
        TSS2_RC rc = Esys_Sign(tpm.esys(), key, session, ESYS_TR_NONE, ESYS_TR_NONE, &digest, &scheme, &validation,
                               out(signature));
        if (rc != TSS2_RC_SUCCESS) {
            return fail(rc_text(rc));
        }
        if (!signature) {
            return fail(cause::bad_reference);
        }
        // Returned by value, because the ESAPI allocation belongs to the pointer local to this
        // lambda.
        return *signature;
    });
}

}  // namespace

Result<HeapBuffer> signer_sign(std::span<const std::uint8_t> signer_blob, std::span<const std::uint8_t> message) {
    // Decoded before the connection is opened, so a blob that cannot be decoded fails without
    // touching the TPM.
    TAVEK_TRY(blob, decode_object_blob(signer_blob, BlobKind::Signer));
    TAVEK_TRY(tpm, TpmConnection::open());
    TAVEK_TRY(primary, create_storage_primary(*tpm));
    TAVEK_TRY(key, labelled(label::load_signer,
                            load_child_object(*tpm, *primary, std::move(blob->private_part), blob->public_area)));
    WipingBuffer digest = sha256(message);
    DigestIn digest_in;
    TAVEK_TRY(wrapped, labelled(label::signer_digest, wrap_digest(digest, digest_in)));
    TAVEK_TRY(signature, labelled(label::sign, sign_digest(*tpm, *key, digest_in.value)));
    // The signature is already in our memory, so key and primary can go before it is encoded. An
    // encoding failure still returns ahead of call_succeeded and leaves the close in doubt.
    tpm->flush_ignoring_outcome(*key);
    tpm->flush_ignoring_outcome(primary->handle);
    TAVEK_TRY(encoded, encode_ecdsa_signature(*signature));
    tpm->call_succeeded();
    return std::move(*encoded);
}

}  // namespace tavek
