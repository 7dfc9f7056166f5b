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
#include "backend/session_crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <tss2/tss2_mu.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

// ESAPI declares the context type of a hash or HMAC and leaves its
// contents to the crypto backend: one OpenSSL object of one operation.
struct ESYS_CRYPTO_CONTEXT_BLOB {  // NOLINT(readability-identifier-naming): ESAPI's name
    EVP_MD_CTX* hash = nullptr;    // a hash context, or
    EVP_MAC_CTX* hmac = nullptr;   // an HMAC context (it holds the key)
    std::size_t length = 0;        // the digest size
};

namespace tavek {
namespace {

struct DigestAlgorithm {
    TPM2_ALG_ID id;
    const char* name;
    std::size_t size;
};

constexpr std::array<DigestAlgorithm, 5> digest_algorithms = {{
    {TPM2_ALG_SHA1, "SHA1", TPM2_SHA1_DIGEST_SIZE},
    {TPM2_ALG_SHA256, "SHA2-256", TPM2_SHA256_DIGEST_SIZE},
    {TPM2_ALG_SHA384, "SHA2-384", TPM2_SHA384_DIGEST_SIZE},
    {TPM2_ALG_SHA512, "SHA2-512", TPM2_SHA512_DIGEST_SIZE},
    {TPM2_ALG_SM3_256, "SM3", TPM2_SM3_256_DIGEST_SIZE},
}};

constexpr std::array<const char*, 3> aes_cfb_names = {"AES-128-CFB", "AES-192-CFB", "AES-256-CFB"};

struct Curve {
    TPM2_ECC_CURVE id;
    const char* name;
    std::size_t size;  // bytes of a coordinate
};

// The curves ESAPI's own code salts with, but SM2, which OpenSSL keeps
// apart from the EC key type and does not derive with.
constexpr std::array<Curve, 5> curves = {{
    {TPM2_ECC_NIST_P192, "P-192", 24},
    {TPM2_ECC_NIST_P224, "P-224", 28},
    {TPM2_ECC_NIST_P256, "P-256", 32},
    {TPM2_ECC_NIST_P384, "P-384", 48},
    {TPM2_ECC_NIST_P521, "P-521", 66},
}};

// The private library context with the default provider loaded into it
// and every algorithm the callbacks use fetched once. Fetched objects are
// immutable and shared by all threads; each operation makes its own
// OpenSSL context from them.
class Library {
public:
    // The process's one library, or null if OpenSSL could not make it.
    static const Library* get() noexcept {
        static Library library;
        return library.ready_ ? &library : nullptr;
    }

    OSSL_LIB_CTX* context() const noexcept { return context_; }

    // Null for an algorithm ESAPI does not know or OpenSSL does not have.
    const EVP_MD* digest(TPM2_ALG_ID id, std::size_t* size) const noexcept {
        for (std::size_t i = 0; i < digest_algorithms.size(); ++i) {
            if (digest_algorithms[i].id == id) {
                *size = digest_algorithms[i].size;
                return digests_[i];
            }
        }
        return nullptr;
    }
    // A keyless HMAC context over that digest, to be duplicated.
    const EVP_MAC_CTX* hmac(TPM2_ALG_ID id) const noexcept {
        for (std::size_t i = 0; i < digest_algorithms.size(); ++i) {
            if (digest_algorithms[i].id == id) {
                return hmacs_[i];
            }
        }
        return nullptr;
    }
    const EVP_CIPHER* aes_cfb(TPMI_AES_KEY_BITS bits) const noexcept {
        switch (bits) {
            case 128: return ciphers_[0];
            case 192: return ciphers_[1];
            case 256: return ciphers_[2];
            default: return nullptr;
        }
    }

    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

private:
    Library() noexcept {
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
                OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest_algorithms[i].name),
                                                 0),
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
        ready_ =
            digest(TPM2_ALG_SHA256, &size) != nullptr && hmac(TPM2_ALG_SHA256) != nullptr && aes_cfb(128) != nullptr;
    }

    ~Library() {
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

    OSSL_LIB_CTX* context_ = nullptr;
    OSSL_PROVIDER* provider_ = nullptr;
    EVP_MAC* mac_ = nullptr;
    std::array<EVP_MD*, digest_algorithms.size()> digests_{};
    std::array<EVP_MAC_CTX*, digest_algorithms.size()> hmacs_{};
    std::array<EVP_CIPHER*, aes_cfb_names.size()> ciphers_{};
    bool ready_ = false;
};

// Frees one hash or HMAC context and everything in it.
void free_context(ESYS_CRYPTO_CONTEXT_BLOB* context) noexcept {
    EVP_MD_CTX_free(context->hash);
    EVP_MAC_CTX_free(context->hmac);
    delete context;
}

// --- init ---

TSS2_RC init(void* /*userdata*/) { return Library::get() != nullptr ? TSS2_RC_SUCCESS : TSS2_ESYS_RC_GENERAL_FAILURE; }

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

TSS2_RC hash_finish(ESYS_CRYPTO_CONTEXT_BLOB** context, std::uint8_t* buffer, std::size_t* size, void* /*userdata*/) {
    return finish(context, buffer, size, false, [&](ESYS_CRYPTO_CONTEXT_BLOB& mine) -> std::size_t {
        unsigned int written = 0;
        return EVP_DigestFinal_ex(mine.hash, buffer, &written) == 1 ? written : 0;
    });
}

// Either abort frees either kind of context (see the top of this file).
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

// --- the salt's ECDH ---

struct FreePkey {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct FreePkeyContext {
    void operator()(EVP_PKEY_CTX* context) const noexcept { EVP_PKEY_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, FreePkey>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, FreePkeyContext>;

// A coordinate of `size` bytes from a TPM buffer: leading zeros dropped,
// then left-padded to the curve's size, as a big number of either would
// be. False if it is longer than that.
bool put_coordinate(const TPM2B_ECC_PARAMETER& from, std::size_t size, std::uint8_t* to) {
    std::size_t first = 0;
    const std::size_t length = from.size > sizeof from.buffer ? sizeof from.buffer : from.size;
    while (first < length && from.buffer[first] == 0) {
        ++first;
    }
    const std::size_t significant = length - first;
    if (significant > size) {
        return false;
    }
    std::memset(to, 0, size - significant);
    std::memcpy(to + (size - significant), from.buffer + first, significant);
    return true;
}

// The TPM's public point as an OpenSSL key; null if it is not a point of
// the curve (OpenSSL checks that on import).
Pkey tpm_public_key(OSSL_LIB_CTX* library, const Curve& curve, const TPMS_ECC_POINT& point) {
    // An uncompressed SEC1 point: 0x04, x, y.
    std::array<std::uint8_t, 1 + 2 * 66> encoded{};
    encoded[0] = 0x04;
    if (!put_coordinate(point.x, curve.size, encoded.data() + 1) ||
        !put_coordinate(point.y, curve.size, encoded.data() + 1 + curve.size)) {
        return nullptr;
    }
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve.name), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), 1 + 2 * curve.size),
        OSSL_PARAM_construct_end(),
    };
    PkeyContext context(EVP_PKEY_CTX_new_from_name(library, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (context == nullptr || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) != 1) {
        return nullptr;
    }
    return Pkey(key);
}

TSS2_RC get_ecdh_point(TPM2B_PUBLIC* key, std::size_t max_out_size, TPM2B_ECC_PARAMETER* z, TPMS_ECC_POINT* q,
                       BYTE* out_buffer, std::size_t* out_size, void* /*userdata*/) {
    if (key == nullptr || z == nullptr || q == nullptr || out_buffer == nullptr || out_size == nullptr) {
        return TSS2_ESYS_RC_BAD_REFERENCE;
    }
    const Curve* curve = nullptr;
    for (const Curve& known : curves) {
        if (known.id == key->publicArea.parameters.eccDetail.curveID) {
            curve = &known;
        }
    }
    if (curve == nullptr) {
        return TSS2_ESYS_RC_NOT_IMPLEMENTED;
    }
    const Library* library = Library::get();
    if (library == nullptr) {
        return TSS2_ESYS_RC_GENERAL_FAILURE;
    }
    OSSL_LIB_CTX* context = library->context();

    // The ephemeral key; its private part stays inside this EVP_PKEY.
    PkeyContext generation(EVP_PKEY_CTX_new_from_name(context, "EC", nullptr));
    EVP_PKEY* generated = nullptr;
    if (generation == nullptr || EVP_PKEY_keygen_init(generation.get()) != 1 ||
        EVP_PKEY_CTX_set_group_name(generation.get(), curve->name) != 1 ||
        EVP_PKEY_keygen(generation.get(), &generated) != 1) {
        return TSS2_ESYS_RC_GENERAL_FAILURE;
    }
    const Pkey ephemeral(generated);

    // Q: the ephemeral public point, each coordinate of the curve's size.
    std::array<std::uint8_t, 1 + 2 * 66> encoded{};
    std::size_t encoded_size = 0;
    if (EVP_PKEY_get_octet_string_param(ephemeral.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size(),
                                        &encoded_size) != 1 ||
        encoded_size != 1 + 2 * curve->size || encoded[0] != 0x04) {
        return TSS2_ESYS_RC_GENERAL_FAILURE;
    }
    std::memcpy(q->x.buffer, encoded.data() + 1, curve->size);
    std::memcpy(q->y.buffer, encoded.data() + 1 + curve->size, curve->size);
    q->x.size = static_cast<UINT16>(curve->size);
    q->y.size = static_cast<UINT16>(curve->size);

    // Z: the x-coordinate of the shared point, which is what ECDH derives,
    // padded to the curve's size, written straight into ESAPI's buffer.
    const Pkey tpm_key = tpm_public_key(context, *curve, key->publicArea.unique.ecc);
    if (tpm_key == nullptr) {
        return TSS2_ESYS_RC_GENERAL_FAILURE;
    }
    PkeyContext derivation(EVP_PKEY_CTX_new_from_pkey(context, ephemeral.get(), nullptr));
    std::size_t z_size = sizeof z->buffer;
    if (derivation == nullptr || EVP_PKEY_derive_init(derivation.get()) != 1 ||
        EVP_PKEY_derive_set_peer(derivation.get(), tpm_key.get()) != 1 ||
        EVP_PKEY_derive(derivation.get(), z->buffer, &z_size) != 1 || z_size != curve->size) {
        OPENSSL_cleanse(z->buffer, sizeof z->buffer);
        return TSS2_ESYS_RC_GENERAL_FAILURE;
    }
    z->size = static_cast<UINT16>(z_size);

    std::size_t offset = 0;
    const TSS2_RC rc = Tss2_MU_TPMS_ECC_POINT_Marshal(q, out_buffer, max_out_size, &offset);
    if (rc != TSS2_RC_SUCCESS) {
        return rc;
    }
    *out_size = offset;
    return TSS2_RC_SUCCESS;
}

// --- parameter encryption ---

enum class Direction : std::uint8_t { encrypt, decrypt };

// AES in CFB mode over `buffer` in place. The key schedule lives in the
// cipher context, which OpenSSL clears when it is freed.
TSS2_RC aes_cfb(Direction direction, const EVP_CIPHER* cipher, const std::uint8_t* key, std::uint8_t* buffer,
                std::size_t size, const std::uint8_t* iv) {
    if (size > INT_MAX) {
        return TSS2_ESYS_RC_BAD_VALUE;
    }
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (context == nullptr) {
        return TSS2_ESYS_RC_GENERAL_FAILURE;
    }
    const int enc = direction == Direction::encrypt ? 1 : 0;
    int written = 0;
    int tail = 0;
    const bool done = EVP_CipherInit_ex2(context, cipher, key, iv, enc, nullptr) == 1 &&
                      EVP_CipherUpdate(context, buffer, &written, buffer, static_cast<int>(size)) == 1 &&
                      EVP_CipherFinal_ex(context, buffer + written, &tail) == 1;
    EVP_CIPHER_CTX_free(context);
    return done ? TSS2_RC_SUCCESS : TSS2_ESYS_RC_GENERAL_FAILURE;
}

TSS2_RC aes_encrypt(std::uint8_t* key, TPM2_ALG_ID tpm_sym_alg, TPMI_AES_KEY_BITS key_bits, TPM2_ALG_ID tpm_mode,
                    std::uint8_t* buffer, std::size_t buffer_size, std::uint8_t* iv, void* /*userdata*/) {
    if (key == nullptr || buffer == nullptr) {
        return TSS2_ESYS_RC_BAD_REFERENCE;
    }
    const Library* library = Library::get();
    if (library == nullptr) {
        return TSS2_ESYS_RC_GENERAL_FAILURE;
    }
    const EVP_CIPHER* cipher = tpm_mode == TPM2_ALG_CFB ? library->aes_cfb(key_bits) : nullptr;
    if (cipher == nullptr || tpm_sym_alg != TPM2_ALG_AES) {
        return TSS2_ESYS_RC_BAD_VALUE;
    }
    return aes_cfb(Direction::encrypt, cipher, key, buffer, buffer_size, iv);
}

TSS2_RC aes_decrypt(std::uint8_t* key, TPM2_ALG_ID tpm_sym_alg, TPMI_AES_KEY_BITS key_bits, TPM2_ALG_ID tpm_mode,
                    std::uint8_t* buffer, std::size_t buffer_size, std::uint8_t* iv, void* /*userdata*/) {
    if (key == nullptr || buffer == nullptr) {
        return TSS2_ESYS_RC_BAD_REFERENCE;
    }
    if (tpm_sym_alg != TPM2_ALG_AES) {
        return TSS2_ESYS_RC_BAD_VALUE;
    }
    const Library* library = Library::get();
    if (library == nullptr) {
        return TSS2_ESYS_RC_GENERAL_FAILURE;
    }
    const EVP_CIPHER* cipher = tpm_mode == TPM2_ALG_CFB ? library->aes_cfb(key_bits) : nullptr;
    if (cipher == nullptr) {
        return TSS2_ESYS_RC_NOT_IMPLEMENTED;
    }
    return aes_cfb(Direction::decrypt, cipher, key, buffer, buffer_size, iv);
}

// --- what the plug-in's sessions never use ---

TSS2_RC sm4_refused(std::uint8_t* /*key*/, TPM2_ALG_ID /*tpm_sym_alg*/, TPMI_SM4_KEY_BITS /*key_bits*/,
                    TPM2_ALG_ID /*tpm_mode*/, std::uint8_t* /*buffer*/, std::size_t /*buffer_size*/,
                    std::uint8_t* /*iv*/, void* /*userdata*/) {
    return TSS2_ESYS_RC_NOT_IMPLEMENTED;
}

TSS2_RC rsa_refused(TPM2B_PUBLIC* /*pub_tpm_key*/, std::size_t /*in_size*/, BYTE* /*in_buffer*/,
                    std::size_t /*max_out_size*/, BYTE* /*out_buffer*/, std::size_t* /*out_size*/,
                    const char* /*label*/, void* /*userdata*/) {
    return TSS2_ESYS_RC_NOT_IMPLEMENTED;
}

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
    callbacks.rsa_pk_encrypt = rsa_refused;
    callbacks.hash_start = hash_start;
    callbacks.hash_update = hash_update;
    callbacks.hash_finish = hash_finish;
    callbacks.hash_abort = abort_context;
    callbacks.hmac_start = hmac_start;
    callbacks.hmac_update = hmac_update;
    callbacks.hmac_finish = hmac_finish;
    callbacks.hmac_abort = abort_context;
    callbacks.get_random2b = get_random2b;
    callbacks.get_ecdh_point = get_ecdh_point;
    callbacks.aes_encrypt = aes_encrypt;
    callbacks.aes_decrypt = aes_decrypt;
    callbacks.sm4_encrypt = sm4_refused;
    callbacks.sm4_decrypt = sm4_refused;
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
