// SPDX-License-Identifier: Apache-2.0
#pragma once
// ESAPI's session crypto (the hashes, HMACs, nonces, salt ECDH and AES-CFB
// parameter encryption of every session) done by our own callbacks, on an
// OpenSSL library context private to the plug-in, when the tpm2-tss we are
// built against can take them (Esys_SetCryptoCallbacks, tpm2-tss 4.0 and
// later). Older releases keep ESAPI's own OpenSSL code and nothing changes.
//
// Why: ESAPI's own OpenSSL code makes a fresh library context for every
// hash, HMAC and random draw (fills its method store, seeds its DRBG, frees
// it), which is most of a call's time on a fast TPM; and it does the salt's
// ECDH and the AES in the host's default context, where a host's provider
// or configuration would be used for our sessions or break them.
//
// The one piece of state the plug-in keeps between calls lives here: one
// library context for the process, made on first use, with every
// algorithm fetched once. It holds no TPM state, handle, blob, key or
// setting; secrets (HMAC keys, AES keys and IVs, the ephemeral private key,
// the shared point) only ever live in OpenSSL objects of one operation,
// which are freed (and cleansed by OpenSSL) before the callback returns.
// See library.cpp for its lifetime across fork, dlclose
// and exit.
#include <tss2/tss2_esys.h>

#include <cstdint>
#include <span>

#if !TAVEK_SESSION_CRYPTO
#include <openssl/evp.h>
#endif

namespace tavek {

#if TAVEK_SESSION_CRYPTO

// Gives a new ESAPI context our callbacks. Returns ESAPI's response code.
TSS2_RC use_session_crypto(ESYS_CONTEXT* esys) noexcept;

// SHA-256 over `message` into `digest` (32 bytes); false if OpenSSL
// failed. On the private context, so a host's OpenSSL configuration has
// no say in it either.
bool message_sha256(std::span<const std::uint8_t> message, std::uint8_t* digest) noexcept;

// The table use_session_crypto installs (for tests).
ESYS_CRYPTO_CALLBACKS session_crypto_callbacks() noexcept;

namespace testing_hooks {
// Makes use_session_crypto install `table` instead of ours, or, for a
// table without hash_start, leave ESAPI its own code; null goes back to
// ours. Lets a test break one callback, or compare with ESAPI's own
// code, through the real operations. Null in production.
void set_session_crypto(const ESYS_CRYPTO_CALLBACKS* table) noexcept;
}  // namespace testing_hooks

#else

inline TSS2_RC use_session_crypto(ESYS_CONTEXT* /*esys*/) noexcept { return TSS2_RC_SUCCESS; }

inline bool message_sha256(std::span<const std::uint8_t> message, std::uint8_t* digest) noexcept {
    static const std::uint8_t empty = 0;
    unsigned int size = 0;
    return EVP_Digest(message.empty() ? &empty : message.data(), message.size(), digest, &size, EVP_sha256(),
                      nullptr) == 1 &&
           size == 32;
}

#endif

}  // namespace tavek
