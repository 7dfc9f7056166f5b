// SPDX-License-Identifier: Apache-2.0
// The private OpenSSL library context of ESAPI's crypto callbacks.
//
// Lifetime of the library context. It is made on first use (a function
// static, so two threads' first calls make it once) after
// OPENSSL_init_crypto, so OpenSSL's own exit-time cleanup is registered
// before our destructor and, exit handlers running in reverse order, runs
// after it. The destructor runs at process exit and at dlclose of the
// plug-in, so a host that unloads and reloads the plug-in does not leak a
// context per load. If the host has run OPENSSL_cleanup itself,
// OPENSSL_init_crypto says so by failing and the context is left alone:
// nothing may be freed after OpenSSL's cleanup. After fork the child
// shares nothing with the parent but copied memory, and OpenSSL's DRBGs
// reseed when they see a new process.
#include "backend/session_crypto/parts.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <cstddef>

namespace tavek::session_crypto {

const Library* Library::get() noexcept {
    static Library library;
    return library.ready_ ? &library : nullptr;
}

Library::Library() noexcept {
    // Registers OpenSSL's exit-time cleanup now, before this object's
    // destructor is registered, so the cleanup runs after it.
    if (OPENSSL_init_crypto(0, nullptr) != 1) {
        return;
    }
    context_ = OSSL_LIB_CTX_new();
    if (context_ == nullptr) {
        return;
    }
    // Loaded by name, so OpenSSL's fallback to the default provider
    // (and any configuration of the host) plays no part.
    provider_ = OSSL_PROVIDER_load(context_, "default");
    mac_ = EVP_MAC_fetch(context_, "HMAC", nullptr);
    if (provider_ == nullptr || mac_ == nullptr) {
        return;
    }
    for (std::size_t i = 0; i < digest_algorithms.size(); ++i) {
        digests_[i] = EVP_MD_fetch(context_, digest_algorithms[i].name, nullptr);
        if (digests_[i] == nullptr) {
            continue;
        }
        hmacs_[i] = EVP_MAC_CTX_new(mac_);
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest_algorithms[i].name), 0),
            OSSL_PARAM_construct_end(),
        };
        if (hmacs_[i] != nullptr && EVP_MAC_CTX_set_params(hmacs_[i], params) != 1) {
            EVP_MAC_CTX_free(hmacs_[i]);
            hmacs_[i] = nullptr;
        }
    }
    for (std::size_t i = 0; i < aes_cfb_names.size(); ++i) {
        ciphers_[i] = EVP_CIPHER_fetch(context_, aes_cfb_names[i], nullptr);
    }
    // What every session of the plug-in needs: SHA-256, its HMAC and
    // AES-128-CFB. The rest is there for ESAPI's other uses.
    std::size_t size = 0;
    ready_ = digest(TPM2_ALG_SHA256, &size) != nullptr && hmac(TPM2_ALG_SHA256) != nullptr && aes_cfb(128) != nullptr;
}

Library::~Library() {
    // An exit handler of the host that runs after this one and still
    // makes a call gets a failed call, not freed objects.
    ready_ = false;
    // Fails once OpenSSL has been cleaned up; then nothing of it may be
    // touched any more, and the process is going away.
    if (OPENSSL_init_crypto(0, nullptr) != 1) {
        return;
    }
    for (EVP_CIPHER* cipher : ciphers_) {
        EVP_CIPHER_free(cipher);
    }
    for (EVP_MAC_CTX* hmac : hmacs_) {
        EVP_MAC_CTX_free(hmac);
    }
    for (EVP_MD* md : digests_) {
        EVP_MD_free(md);
    }
    EVP_MAC_free(mac_);
    if (provider_ != nullptr) {
        OSSL_PROVIDER_unload(provider_);
    }
    OSSL_LIB_CTX_free(context_);
}

void free_context(ESYS_CRYPTO_CONTEXT_BLOB* context) noexcept {
    EVP_MD_CTX_free(context->hash);
    EVP_MAC_CTX_free(context->hmac);
    delete context;
}

}  // namespace tavek::session_crypto
