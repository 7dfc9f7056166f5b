// SPDX-License-Identifier: Apache-2.0
#include "support/crypto_checks.hpp"

#include <memory>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "backend/openssl_ptr.hpp"

namespace tavek::testing {
namespace {

// The parameters only point at the bytes of `point`, which must stay alive until EVP_PKEY_fromdata
// returns. Bytes that OpenSSL cannot decode as a point of the curve make that call fail, and the
// result is null.
PkeyPtr p256_key(std::span<const std::uint8_t> point) {
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("prime256v1"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(point.data()),
                                          point.size()),
        OSSL_PARAM_construct_end(),
    };
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        return nullptr;
    }
    return PkeyPtr(key);
}

// EVP_DigestVerify takes an ECDSA signature as DER, not as r || s. `raw` must hold 64 bytes; the
// caller checks that.
std::vector<std::uint8_t> der_signature(std::span<const std::uint8_t> raw) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(raw.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + 32, 32, nullptr);
    // From here `sig` owns r and s, so ECDSA_SIG_free releases them too.
    ECDSA_SIG_set0(sig, r, s);
    // A null output only measures. The size varies with the values: with the top bit set in both r
    // and s, each INTEGER needs a zero byte in front, giving 2 + 2 * (2 + 33) = 72.
    int size = i2d_ECDSA_SIG(sig, nullptr);
    std::vector<std::uint8_t> der(size > 0 ? static_cast<std::size_t>(size) : 0);
    // i2d_ECDSA_SIG advances the pointer it is given, hence a separate variable.
    unsigned char* out = der.data();
    i2d_ECDSA_SIG(sig, &out);
    ECDSA_SIG_free(sig);
    return der;
}

}  // namespace

bool verify_p256_sha256(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                        std::span<const std::uint8_t> signature) {
    if (public_key.size() != 65 || signature.size() != 64) {
        return false;
    }
    PkeyPtr key = p256_key(public_key);
    if (!key) {
        return false;
    }
    std::vector<std::uint8_t> der = der_signature(signature);
    MdCtxPtr md(EVP_MD_CTX_new());
    // Only 1 means valid; 0 and negative results both become false.
    return md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
           EVP_DigestVerify(md.get(), der.data(), der.size(), message.data(), message.size()) == 1;
}

std::vector<std::uint8_t> sha256(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> digest(32);
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
    return digest;
}

}  // namespace tavek::testing
