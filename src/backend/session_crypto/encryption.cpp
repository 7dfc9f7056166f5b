// SPDX-License-Identifier: Apache-2.0
// ESAPI's parameter-encryption callbacks: AES-CFB on the private library
// context, and the RSA and SM4 entries, which are refused.
#include "backend/session_crypto/parts.hpp"

#include <openssl/evp.h>

#include <climits>
#include <cstddef>
#include <cstdint>

namespace tavek::session_crypto {
namespace {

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

}  // namespace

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

}  // namespace tavek::session_crypto
