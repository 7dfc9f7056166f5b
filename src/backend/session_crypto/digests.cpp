// SPDX-License-Identifier: Apache-2.0
// ESAPI's hash, HMAC and nonce callbacks on the private library context.
#include "backend/session_crypto/parts.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace tavek::session_crypto {

// --- hashes ---

TSS2_RC hash_start(ESYS_CRYPTO_CONTEXT_BLOB** context, TPM2_ALG_ID hash_alg, void* /*userdata*/) {
    if (context == nullptr) {
        return TSS2_ESYS_RC_BAD_REFERENCE;
    }
    const Library* library = Library::get();
    if (library == nullptr) {
        return TSS2_ESYS_RC_GENERAL_FAILURE;
    }
    std::size_t length = 0;
    const EVP_MD* md = library->digest(hash_alg, &length);
    if (md == nullptr) {
        return TSS2_ESYS_RC_NOT_IMPLEMENTED;
    }
    std::unique_ptr<ESYS_CRYPTO_CONTEXT_BLOB> made(new (std::nothrow) ESYS_CRYPTO_CONTEXT_BLOB);
    if (made == nullptr) {
        return TSS2_ESYS_RC_MEMORY;
    }
    made->length = length;
    made->hash = EVP_MD_CTX_new();
    if (made->hash == nullptr || EVP_DigestInit_ex2(made->hash, md, nullptr) != 1) {
        EVP_MD_CTX_free(made->hash);
        return TSS2_ESYS_RC_GENERAL_FAILURE;
    }
    *context = made.release();
    return TSS2_RC_SUCCESS;
}

TSS2_RC hash_update(ESYS_CRYPTO_CONTEXT_BLOB* context, const std::uint8_t* buffer, std::size_t size,
                    void* /*userdata*/) {
    if (context == nullptr || buffer == nullptr || context->hash == nullptr) {
        return TSS2_ESYS_RC_BAD_REFERENCE;
    }
    return EVP_DigestUpdate(context->hash, buffer, size) == 1 ? TSS2_RC_SUCCESS : TSS2_ESYS_RC_GENERAL_FAILURE;
}

namespace {

// Writes the digest or HMAC (`write` returns how many bytes it wrote, or
// 0) and frees the context, whether it could be written or not: the abort
// ESAPI may send after a failure finds nothing.
template <class Write>
TSS2_RC finish(ESYS_CRYPTO_CONTEXT_BLOB** context, std::uint8_t* buffer, std::size_t* size, bool hmac, Write write) {
    if (context == nullptr || *context == nullptr || buffer == nullptr || size == nullptr) {
        return TSS2_ESYS_RC_BAD_REFERENCE;
    }
    ESYS_CRYPTO_CONTEXT_BLOB* mine = *context;
    if ((hmac ? static_cast<void*>(mine->hmac) : static_cast<void*>(mine->hash)) == nullptr) {
        return TSS2_ESYS_RC_BAD_REFERENCE;
    }
    TSS2_RC rc = TSS2_RC_SUCCESS;
    if (*size < mine->length) {
        rc = TSS2_ESYS_RC_BAD_SIZE;
    } else if (write(*mine) != mine->length) {
        rc = TSS2_ESYS_RC_GENERAL_FAILURE;
    } else {
        *size = mine->length;
    }
    free_context(mine);
    *context = nullptr;
    return rc;
}

}  // namespace

TSS2_RC hash_finish(ESYS_CRYPTO_CONTEXT_BLOB** context, std::uint8_t* buffer, std::size_t* size, void* /*userdata*/) {
    return finish(context, buffer, size, false, [&](ESYS_CRYPTO_CONTEXT_BLOB& mine) -> std::size_t {
        unsigned int written = 0;
        return EVP_DigestFinal_ex(mine.hash, buffer, &written) == 1 ? written : 0;
    });
}

// Either abort frees either kind of context (see the top of
// callbacks.cpp).
void abort_context(ESYS_CRYPTO_CONTEXT_BLOB** context, void* /*userdata*/) {
    if (context == nullptr || *context == nullptr) {
        return;
    }
    free_context(*context);
    *context = nullptr;
}

// --- HMACs ---

TSS2_RC hmac_start(ESYS_CRYPTO_CONTEXT_BLOB** context, TPM2_ALG_ID hash_alg, const std::uint8_t* key, std::size_t size,
                   void* /*userdata*/) {
    if (context == nullptr || key == nullptr) {
        return TSS2_ESYS_RC_BAD_REFERENCE;
    }
    const Library* library = Library::get();
    if (library == nullptr) {
        return TSS2_ESYS_RC_GENERAL_FAILURE;
    }
    std::size_t length = 0;
    const EVP_MAC_CTX* keyless = library->hmac(hash_alg);
    if (library->digest(hash_alg, &length) == nullptr || keyless == nullptr) {
        return TSS2_ESYS_RC_NOT_IMPLEMENTED;
    }
    std::unique_ptr<ESYS_CRYPTO_CONTEXT_BLOB> made(new (std::nothrow) ESYS_CRYPTO_CONTEXT_BLOB);
    if (made == nullptr) {
        return TSS2_ESYS_RC_MEMORY;
    }
    made->length = length;
    made->hmac = EVP_MAC_CTX_dup(keyless);
    // The key is copied into the HMAC context, which clears it when freed.
    // A session without a session key or authorization value has an empty
    // key: OpenSSL takes that from a non-null pointer only, as ESAPI passes.
    if (made->hmac == nullptr || EVP_MAC_init(made->hmac, key, size, nullptr) != 1) {
        EVP_MAC_CTX_free(made->hmac);
        return TSS2_ESYS_RC_GENERAL_FAILURE;
    }
    *context = made.release();
    return TSS2_RC_SUCCESS;
}

TSS2_RC hmac_update(ESYS_CRYPTO_CONTEXT_BLOB* context, const std::uint8_t* buffer, std::size_t size,
                    void* /*userdata*/) {
    if (context == nullptr || buffer == nullptr || context->hmac == nullptr) {
        return TSS2_ESYS_RC_BAD_REFERENCE;
    }
    return EVP_MAC_update(context->hmac, buffer, size) == 1 ? TSS2_RC_SUCCESS : TSS2_ESYS_RC_GENERAL_FAILURE;
}

TSS2_RC hmac_finish(ESYS_CRYPTO_CONTEXT_BLOB** context, std::uint8_t* buffer, std::size_t* size, void* /*userdata*/) {
    return finish(context, buffer, size, true, [&](ESYS_CRYPTO_CONTEXT_BLOB& mine) -> std::size_t {
        std::size_t written = 0;
        return EVP_MAC_final(mine.hmac, buffer, &written, *size) == 1 ? written : 0;
    });
}

// --- nonces ---

TSS2_RC get_random2b(TPM2B_NONCE* nonce, std::size_t num_bytes, void* /*userdata*/) {
    if (nonce == nullptr) {
        return TSS2_ESYS_RC_BAD_REFERENCE;
    }
    const std::size_t size = num_bytes == 0 ? sizeof nonce->buffer : num_bytes;
    if (size > sizeof nonce->buffer) {
        return TSS2_ESYS_RC_BAD_SIZE;
    }
    const Library* library = Library::get();
    if (library == nullptr) {
        return TSS2_ESYS_RC_GENERAL_FAILURE;
    }
    nonce->size = static_cast<UINT16>(size);
    if (RAND_bytes_ex(library->context(), nonce->buffer, size, 0) != 1) {
        return TSS2_ESYS_RC_GENERAL_FAILURE;
    }
    return TSS2_RC_SUCCESS;
}

}  // namespace tavek::session_crypto
