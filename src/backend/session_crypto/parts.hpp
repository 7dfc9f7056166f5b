// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the files of ESAPI's crypto callbacks share: the context of a hash
// or HMAC, the private OpenSSL library context, and the callbacks that
// callbacks.cpp puts into ESAPI's table.
#include <openssl/evp.h>
#include <tss2/tss2_esys.h>

#include <array>
#include <cstddef>
#include <cstdint>

// ESAPI declares the context type of a hash or HMAC and leaves its
// contents to the crypto backend: one OpenSSL object of one operation.
struct ESYS_CRYPTO_CONTEXT_BLOB {  // NOLINT(readability-identifier-naming): ESAPI's name
    EVP_MD_CTX* hash = nullptr;    // a hash context, or
    EVP_MAC_CTX* hmac = nullptr;   // an HMAC context (it holds the key)
    std::size_t length = 0;        // the digest size
};

namespace tavek::session_crypto {

struct DigestAlgorithm {
    TPM2_ALG_ID id;
    const char* name;
    std::size_t size;
};

inline constexpr std::array<DigestAlgorithm, 5> digest_algorithms = {{
    {TPM2_ALG_SHA1, "SHA1", TPM2_SHA1_DIGEST_SIZE},
    {TPM2_ALG_SHA256, "SHA2-256", TPM2_SHA256_DIGEST_SIZE},
    {TPM2_ALG_SHA384, "SHA2-384", TPM2_SHA384_DIGEST_SIZE},
    {TPM2_ALG_SHA512, "SHA2-512", TPM2_SHA512_DIGEST_SIZE},
    {TPM2_ALG_SM3_256, "SM3", TPM2_SM3_256_DIGEST_SIZE},
}};

inline constexpr std::array<const char*, 3> aes_cfb_names = {"AES-128-CFB", "AES-192-CFB", "AES-256-CFB"};

// The private library context with the default provider loaded into it
// and every algorithm the callbacks use fetched once. Fetched objects are
// immutable and shared by all threads; each operation makes its own
// OpenSSL context from them.
class Library {
public:
    // The process's one library, or null if OpenSSL could not make it.
    static const Library* get() noexcept;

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
    Library() noexcept;
    ~Library();

    OSSL_LIB_CTX* context_ = nullptr;
    OSSL_PROVIDER* provider_ = nullptr;
    EVP_MAC* mac_ = nullptr;
    std::array<EVP_MD*, digest_algorithms.size()> digests_{};
    std::array<EVP_MAC_CTX*, digest_algorithms.size()> hmacs_{};
    std::array<EVP_CIPHER*, aes_cfb_names.size()> ciphers_{};
    bool ready_ = false;
};

// Frees one hash or HMAC context and everything in it.
void free_context(ESYS_CRYPTO_CONTEXT_BLOB* context) noexcept;

// Hashes, HMACs and nonces (session_crypto_digests.cpp).
TSS2_RC hash_start(ESYS_CRYPTO_CONTEXT_BLOB** context, TPM2_ALG_ID hash_alg, void* userdata);
TSS2_RC hash_update(ESYS_CRYPTO_CONTEXT_BLOB* context, const std::uint8_t* buffer, std::size_t size, void* userdata);
TSS2_RC hash_finish(ESYS_CRYPTO_CONTEXT_BLOB** context, std::uint8_t* buffer, std::size_t* size, void* userdata);
void abort_context(ESYS_CRYPTO_CONTEXT_BLOB** context, void* userdata);
TSS2_RC hmac_start(ESYS_CRYPTO_CONTEXT_BLOB** context, TPM2_ALG_ID hash_alg, const std::uint8_t* key, std::size_t size,
                   void* userdata);
TSS2_RC hmac_update(ESYS_CRYPTO_CONTEXT_BLOB* context, const std::uint8_t* buffer, std::size_t size, void* userdata);
TSS2_RC hmac_finish(ESYS_CRYPTO_CONTEXT_BLOB** context, std::uint8_t* buffer, std::size_t* size, void* userdata);
TSS2_RC get_random2b(TPM2B_NONCE* nonce, std::size_t num_bytes, void* userdata);

// The salt's ECDH (session_crypto_ecdh.cpp).
TSS2_RC get_ecdh_point(TPM2B_PUBLIC* key, std::size_t max_out_size, TPM2B_ECC_PARAMETER* z, TPMS_ECC_POINT* q,
                       BYTE* out_buffer, std::size_t* out_size, void* userdata);

// Parameter encryption, and what the plug-in's sessions never use
// (session_crypto_encryption.cpp).
TSS2_RC aes_encrypt(std::uint8_t* key, TPM2_ALG_ID tpm_sym_alg, TPMI_AES_KEY_BITS key_bits, TPM2_ALG_ID tpm_mode,
                    std::uint8_t* buffer, std::size_t buffer_size, std::uint8_t* iv, void* userdata);
TSS2_RC aes_decrypt(std::uint8_t* key, TPM2_ALG_ID tpm_sym_alg, TPMI_AES_KEY_BITS key_bits, TPM2_ALG_ID tpm_mode,
                    std::uint8_t* buffer, std::size_t buffer_size, std::uint8_t* iv, void* userdata);
TSS2_RC sm4_refused(std::uint8_t* key, TPM2_ALG_ID tpm_sym_alg, TPMI_SM4_KEY_BITS key_bits, TPM2_ALG_ID tpm_mode,
                    std::uint8_t* buffer, std::size_t buffer_size, std::uint8_t* iv, void* userdata);
TSS2_RC rsa_refused(TPM2B_PUBLIC* pub_tpm_key, std::size_t in_size, BYTE* in_buffer, std::size_t max_out_size,
                    BYTE* out_buffer, std::size_t* out_size, const char* label, void* userdata);

}  // namespace tavek::session_crypto
