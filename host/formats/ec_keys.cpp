// SPDX-License-Identifier: Apache-2.0
#include "ec_keys.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

#include "failure.hpp"

namespace tavek::host {
namespace {

// Builds P-256 public keys from outside bytes, converts ECDSA signatures between r || s and DER,
// and verifies them. File bytes reach key_from_point when they are a bare point; an encoded key is
// parsed by OpenSSL and kept only if is_p256 accepts its curve. verify_signature hands OpenSSL
// DER, so raw_signature_to_der runs first on a 64-byte input, while der_signature_to_raw doubles
// as the strict form check. The parsers answer bad input with an empty result; the encoders call
// exit_with_failure and count on it not returning.
bool is_p256(EVP_PKEY* key) {
    char group[64] = {};
    std::size_t length = 0;
    return EVP_PKEY_get_base_id(key) == EVP_PKEY_EC &&
           EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) == 1 &&
           std::strcmp(group, "prime256v1") == 0;
}

}  // namespace

PkeyPtr key_from_point(std::span<const std::uint8_t> point) {
    // Only the uncompressed form is taken: 0x04, then 32 bytes each of x and y. The size test
    // comes first, so point[0] is never read from an empty span.
    if (point.size() != p256_point_size || point[0] != 0x04) {
        return nullptr;
    }
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) {
        return nullptr;
    }
    // A writable array, because the OSSL_PARAM constructor takes a non-const char pointer; the
    // length 0 passed below makes it use strlen.
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(point.data()),
                                          point.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        return nullptr;
    }
    // Owned before the check, so the early return below frees the key.
    PkeyPtr owned(key);
    // fromdata does not insist on the point being on the curve; check it.
    PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) {
        return nullptr;
    }
    return owned;
}

PkeyPtr key_from_file_bytes(std::span<const std::uint8_t> bytes) {
    // A DER SubjectPublicKeyInfo starts with 0x30, so this test cannot swallow one. A point that
    // fails here is final; PEM and DER are not tried.
    if (bytes.size() == p256_point_size && bytes[0] == 0x04) {
        return key_from_point(bytes);
    }
    PkeyPtr key;
    BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (bio) {
        key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    }
    if (!key) {
        // d2i_PUBKEY advances the pointer it is given, hence the copy.
        const unsigned char* p = bytes.data();
        key.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(bytes.size())));
    }
    if (!key || !is_p256(key.get())) {
        return nullptr;
    }
    return key;
}

std::string public_key_pem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) {
        exit_with_failure("cannot encode the public key as PEM");
    }
    char* data = nullptr;
    // data points into the BIO's own memory and has no terminating NUL, so the text is copied by
    // length before bio is freed.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

std::vector<std::uint8_t> raw_signature_to_der(std::span<const std::uint8_t> raw) {
    if (raw.size() != raw_signature_size) {
        exit_with_failure("signature is not 64 bytes");
    }
    EcdsaSigPtr sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(raw.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + 32, 32, nullptr);
    // On success sig owns r and s and frees them; on failure they are still ours, and BN_free
    // accepts null.
    if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        exit_with_failure("cannot encode the signature as DER");
    }
    // Starting from null makes i2d allocate the buffer, which OPENSSL_free must release. The
    // length varies: with the top bit set in both r and s, each takes 33 bytes plus a 2-byte
    // header, 72 bytes in all with the outer header.
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(sig.get(), &der);
    if (length <= 0) {
        exit_with_failure("cannot encode the signature as DER");
    }
    std::vector<std::uint8_t> out(der, der + length);
    OPENSSL_free(der);
    return out;
}

std::optional<std::vector<std::uint8_t>> der_signature_to_raw(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    // Strict: the whole input must be the one DER value.
    if (!sig || p != der.data() + der.size()) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> raw(raw_signature_size);
    // Pads on the left to 32 bytes, so r = 1 becomes 31 zero bytes and 0x01. A number that needs
    // more than 32 bytes gives -1 and the signature is refused.
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + 32, 32) != 32) {
        return std::nullopt;
    }
    return raw;
}

bool well_formed_signature(std::span<const std::uint8_t> signature) {
    return signature.size() == raw_signature_size || der_signature_to_raw(signature).has_value();
}

bool verify_signature(EVP_PKEY* key, std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) {
    const auto check = [&](std::span<const std::uint8_t> der) {
        MdCtxPtr ctx(EVP_MD_CTX_new());
        // EVP_DigestVerify returns 0 for a mismatch and may return a negative value for other
        // errors, so only 1 counts as verified.
        return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
               EVP_DigestVerify(ctx.get(), der.data(), der.size(), message.data(), message.size()) == 1;
    };
    // A short DER signature can also be 64 bytes long, so a 64-byte input
    // that fails as r || s is given a second chance as DER.
    if (signature.size() == raw_signature_size && check(raw_signature_to_der(signature))) {
        return true;
    }
    return der_signature_to_raw(signature).has_value() && check(signature);
}

}  // namespace tavek::host
