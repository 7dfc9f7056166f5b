// SPDX-License-Identifier: Apache-2.0
#pragma once
// The plug-in's data operations as value-returning calls: the result bytes
// are copied out and the buffer given back at once; a failure is nullopt
// (the plug-in's own reason goes to its event sink, which has none here).
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tavek_tpm_plugin.h"

namespace tavek::vm::plugin {

using Bytes = std::vector<std::uint8_t>;

template <typename Op, typename... Args>
std::optional<Bytes> call(Op op, Args... args) {
    std::uint8_t* ptr = nullptr;
    std::size_t len = 0;
    if (op(args..., &ptr, &len) != 0) {
        return std::nullopt;
    }
    Bytes out(ptr, ptr + len);
    tavek_tpm_free(ptr, len);
    return out;
}

inline std::optional<Bytes> seal(std::span<const std::uint8_t> secret) {
    return call(tavek_tpm_seal, secret.data(), secret.size());
}
inline std::optional<Bytes> unseal(std::span<const std::uint8_t> blob) {
    return call(tavek_tpm_unseal, blob.data(), blob.size());
}
inline std::optional<Bytes> signer_create() { return call(tavek_tpm_signer_create); }
inline std::optional<Bytes> signer_public(std::span<const std::uint8_t> blob) {
    return call(tavek_tpm_signer_public, blob.data(), blob.size());
}
inline std::optional<Bytes> signer_sign(std::span<const std::uint8_t> blob, std::span<const std::uint8_t> message) {
    return call(tavek_tpm_signer_sign, blob.data(), blob.size(), message.data(), message.size());
}
inline std::optional<Bytes> ak_create() { return call(tavek_tpm_ak_create); }
inline std::optional<Bytes> quote(std::span<const std::uint8_t> blob, std::span<const std::uint8_t> nonce) {
    return call(tavek_tpm_quote, blob.data(), blob.size(), nonce.data(), nonce.size());
}
inline std::optional<Bytes> ek_certificate() { return call(tavek_tpm_ek_certificate); }

}  // namespace tavek::vm::plugin
