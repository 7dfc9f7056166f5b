// SPDX-License-Identifier: Apache-2.0
#pragma once
// A software P-256 key for tests that need real signatures without a TPM.
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <vector>

#include "formats/ec_keys.hpp"

namespace tavek::host::test {

// Makes a fresh P-256 key, exports its public point and signs with it through OpenSSL's EVP calls,
// so that signature checks have real input.
inline PkeyPtr make_p256_key() { return PkeyPtr(EVP_EC_gen("P-256")); }

inline std::vector<std::uint8_t> point_of(EVP_PKEY* key) {
    std::vector<std::uint8_t> point(p256_point_size);
    std::size_t length = 0;
    EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", point.data(), point.size(), &length);
    point.resize(length);
    return point;
}

inline std::vector<std::uint8_t> der_sign(EVP_PKEY* key, std::span<const std::uint8_t> message) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t length = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    // With no output buffer this call only reports an upper bound for the signature's size.
    EVP_DigestSign(ctx, nullptr, &length, message.data(), message.size());
    std::vector<std::uint8_t> der(length);
    EVP_DigestSign(ctx, der.data(), &length, message.data(), message.size());
    // A DER signature's length varies with r and s, so the unused tail is cut off.
    der.resize(length);
    EVP_MD_CTX_free(ctx);
    return der;
}

}  // namespace tavek::host::test
