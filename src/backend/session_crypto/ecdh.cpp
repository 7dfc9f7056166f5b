// SPDX-License-Identifier: Apache-2.0
// ESAPI's callback for the salt's ECDH on the private library context.
#include "backend/session_crypto/parts.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <tss2/tss2_mu.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace tavek::session_crypto {
namespace {

// --- the salt's ECDH ---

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

}  // namespace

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

}  // namespace tavek::session_crypto
