// SPDX-License-Identifier: Apache-2.0
// ESAPI's crypto callbacks on one private OpenSSL library context.
//
// The callbacks compute what ESAPI's own OpenSSL code computes, with the
// same response codes for the same failures, so a session, a blob and an
// error text are the same whichever of the two did the work:
// - hashes and HMACs over SHA-1, SHA-256, SHA-384, SHA-512 and SM3;
// - nonces: num_bytes random bytes, or a whole TPM2B_NONCE for 0;
// - the salt's ECDH: an ephemeral key on the TPM key's curve, its point
//   in Q and marshalled into out_buffer, and in Z the x-coordinate of the
//   shared point; both coordinates of Q and Z left-padded with zeros to the
//   curve's size;
// - AES-128, -192 and -256 in CFB mode, in place, with the given IV.
// RSA salting and SM4 are not part of any session the plug-in starts; they
// are refused with TSS2_ESYS_RC_NOT_IMPLEMENTED instead of falling back to
// the host's default context.
//
// ESAPI's protocol: init runs on every Esys_SetCryptoCallbacks; a finish
// may be followed by an abort of the same context when it failed, and
// ESAPI's error paths sometimes abort a hash context with hmac_abort or
// the other way round, so either abort frees either kind. There is no
// teardown callback: the library context outlives every ESAPI context.
#include "backend/session_crypto/callbacks.hpp"
#include "backend/session_crypto/parts.hpp"

#include <openssl/evp.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tavek {
namespace {

using session_crypto::Library;

// --- init ---

TSS2_RC init(void* /*userdata*/) { return Library::get() != nullptr ? TSS2_RC_SUCCESS : TSS2_ESYS_RC_GENERAL_FAILURE; }

std::atomic<const ESYS_CRYPTO_CALLBACKS*> replacement{nullptr};

}  // namespace

bool message_sha256(std::span<const std::uint8_t> message, std::uint8_t* digest) noexcept {
    const Library* library = Library::get();
    std::size_t size = 0;
    const EVP_MD* md = library != nullptr ? library->digest(TPM2_ALG_SHA256, &size) : nullptr;
    static const std::uint8_t empty = 0;
    unsigned int written = 0;
    return md != nullptr &&
           EVP_Digest(message.empty() ? &empty : message.data(), message.size(), digest, &written, md, nullptr) == 1 &&
           written == size;
}

ESYS_CRYPTO_CALLBACKS session_crypto_callbacks() noexcept {
    ESYS_CRYPTO_CALLBACKS callbacks{};
    callbacks.rsa_pk_encrypt = session_crypto::rsa_refused;
    callbacks.hash_start = session_crypto::hash_start;
    callbacks.hash_update = session_crypto::hash_update;
    callbacks.hash_finish = session_crypto::hash_finish;
    callbacks.hash_abort = session_crypto::abort_context;
    callbacks.hmac_start = session_crypto::hmac_start;
    callbacks.hmac_update = session_crypto::hmac_update;
    callbacks.hmac_finish = session_crypto::hmac_finish;
    callbacks.hmac_abort = session_crypto::abort_context;
    callbacks.get_random2b = session_crypto::get_random2b;
    callbacks.get_ecdh_point = session_crypto::get_ecdh_point;
    callbacks.aes_encrypt = session_crypto::aes_encrypt;
    callbacks.aes_decrypt = session_crypto::aes_decrypt;
    callbacks.sm4_encrypt = session_crypto::sm4_refused;
    callbacks.sm4_decrypt = session_crypto::sm4_refused;
    callbacks.init = init;
    callbacks.userdata = nullptr;
    return callbacks;
}

TSS2_RC use_session_crypto(ESYS_CONTEXT* esys) noexcept {
    ESYS_CRYPTO_CALLBACKS callbacks = session_crypto_callbacks();
    if (const ESYS_CRYPTO_CALLBACKS* other = replacement.load(std::memory_order_acquire)) {
        if (other->hash_start == nullptr) {
            return TSS2_RC_SUCCESS;
        }
        callbacks = *other;
    }
    return Esys_SetCryptoCallbacks(esys, &callbacks);
}

void testing_hooks::set_session_crypto(const ESYS_CRYPTO_CALLBACKS* table) noexcept {
    replacement.store(table, std::memory_order_release);
}

}  // namespace tavek
