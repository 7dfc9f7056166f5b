// SPDX-License-Identifier: Apache-2.0
#include "forge.hpp"

#include "wire.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <tss2/tss2_tpm2_types.h>

#include <algorithm>
#include <array>

namespace tavek::swtpm {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::optional<Bytes> take(Reader& r, std::span<const std::uint8_t> all, size_t n) {
    if (r.left() < n) {
        return std::nullopt;
    }
    Bytes out(all.begin() + static_cast<std::ptrdiff_t>(r.pos()),
              all.begin() + static_cast<std::ptrdiff_t>(r.pos() + n));
    r.skip(n);
    return out;
}

std::optional<Bytes> tpm2b(Reader& r, std::span<const std::uint8_t> all) {
    auto size = r.u16();
    if (!size) {
        return std::nullopt;
    }
    return take(r, all, *size);
}

void put(Bytes& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
void put16(Bytes& out, std::uint16_t v) { out.insert(out.end(), {std::uint8_t(v >> 8), std::uint8_t(v)}); }
void put32(Bytes& out, std::uint32_t v) {
    out.insert(out.end(), {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
}

Bytes hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    Bytes out(SHA256_DIGEST_LENGTH);
    unsigned len = 0;
    static const std::uint8_t none = 0;
    HMAC(EVP_sha256(), key.empty() ? &none : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
         out.data(), &len);
    return out;
}

// KDFa with SHA-256 for 256 bits (one block): AES-128 key, then IV.
Bytes kdfa_cfb(std::span<const std::uint8_t> key, std::span<const std::uint8_t> newer,
               std::span<const std::uint8_t> older) {
    Bytes input;
    put32(input, 1);
    const char label[] = "CFB";
    input.insert(input.end(), label, label + sizeof label);  // with its terminating zero
    put(input, newer);
    put(input, older);
    put32(input, 256);
    return hmac_sha256(key, input);
}

Bytes aes_cfb(const Bytes& key_iv, std::span<const std::uint8_t> in, bool encrypt) {
    Bytes out(in.size() + 16);
    int len = 0, tail = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, key_iv.data(), key_iv.data() + 16, encrypt ? 1 : 0);
    EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + len, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(len) + static_cast<size_t>(tail));
    return out;
}

}  // namespace

std::optional<Bytes> forge_private_size(std::span<const std::uint8_t> command, std::span<const std::uint8_t> response,
                                        std::uint16_t size) {
    // Command: header, parentHandle, authorization area with one session.
    Reader c(command);
    auto ctag = c.u16();
    c.u32();
    auto code = c.u32();
    if (!ctag || *ctag != TPM2_ST_SESSIONS || !code || *code != TPM2_CC_Create || !c.skip(4)) {
        return std::nullopt;
    }
    auto auth_size = c.u32();
    auto session = c.u32();
    auto nonce_caller = tpm2b(c, command);
    auto attributes = c.u8();
    if (!auth_size || !session || (*session >> 24) != TPM2_HT_HMAC_SESSION || !nonce_caller || !attributes ||
        !(*attributes & TPMA_SESSION_ENCRYPT)) {
        return std::nullopt;
    }

    // Response: header, parameterSize, parameters, one session's answer.
    Reader r(response);
    auto rtag = r.u16();
    r.u32();
    auto rc = r.u32();
    auto param_size = r.u32();
    if (!rtag || *rtag != TPM2_ST_SESSIONS || !rc || *rc != TPM2_RC_SUCCESS || !param_size) {
        return std::nullopt;
    }
    auto params = take(r, response, *param_size);
    auto nonce_tpm = tpm2b(r, response);
    auto rattributes = r.u8();
    if (!params || !nonce_tpm || !rattributes || params->size() < 2) {
        return std::nullopt;
    }

    // The session key and the parent's authorization are both empty.
    const Bytes key_iv = kdfa_cfb({}, *nonce_tpm, *nonce_caller);
    const size_t private_size = size_t{(*params)[0]} << 8 | (*params)[1];
    if (params->size() < 2 + private_size) {
        return std::nullopt;
    }
    Bytes plain = aes_cfb(key_iv, std::span(*params).subspan(2, private_size), false);
    plain.resize(size, 0);
    Bytes new_params;
    put16(new_params, size);
    put(new_params, aes_cfb(key_iv, plain, true));
    new_params.insert(new_params.end(), params->begin() + static_cast<std::ptrdiff_t>(2 + private_size), params->end());

    Bytes rp;
    put32(rp, TPM2_RC_SUCCESS);
    put32(rp, TPM2_CC_Create);
    put(rp, new_params);
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> rp_hash{};
    SHA256(rp.data(), rp.size(), rp_hash.data());
    Bytes hmac_input(rp_hash.begin(), rp_hash.end());
    put(hmac_input, *nonce_tpm);
    put(hmac_input, *nonce_caller);
    hmac_input.push_back(*rattributes);
    const Bytes hmac = hmac_sha256({}, hmac_input);

    Bytes out;
    put16(out, TPM2_ST_SESSIONS);
    put32(out, 0);  // size, below
    put32(out, TPM2_RC_SUCCESS);
    put32(out, static_cast<std::uint32_t>(new_params.size()));
    put(out, new_params);
    put16(out, static_cast<std::uint16_t>(nonce_tpm->size()));
    put(out, *nonce_tpm);
    out.push_back(*rattributes);
    put16(out, static_cast<std::uint16_t>(hmac.size()));
    put(out, hmac);
    const std::uint32_t total = static_cast<std::uint32_t>(out.size());
    for (int i = 0; i < 4; ++i) {
        out[2 + i] = static_cast<std::uint8_t>(total >> (24 - 8 * i));
    }
    return out;
}

}  // namespace tavek::swtpm
