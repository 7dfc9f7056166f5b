// SPDX-License-Identifier: Apache-2.0
#pragma once
// ECDSA P-256 on the host side, through OpenSSL: the plug-in's 65-byte SEC1
// points and 64-byte r || s signatures turned into what other tools use
// (PEM SubjectPublicKeyInfo, DER signatures) and checked.
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/openssl_ptr.hpp"

namespace tavek::host {

inline constexpr std::size_t p256_point_size = 65;
inline constexpr std::size_t raw_signature_size = 64;

// A P-256 public key from a SEC1 point; nullptr if the point is not on the curve.
PkeyPtr key_from_point(std::span<const std::uint8_t> point);

// A P-256 public key from a file's bytes: PEM or DER SubjectPublicKeyInfo,
// or a bare 65-byte SEC1 point. nullptr if none of these, or another curve.
PkeyPtr key_from_file_bytes(std::span<const std::uint8_t> bytes);

std::string public_key_pem(EVP_PKEY* key);

// r || s (32 bytes each, big-endian) to a DER ECDSA-Sig-Value and back.
std::vector<std::uint8_t> raw_signature_to_der(std::span<const std::uint8_t> raw);
std::optional<std::vector<std::uint8_t>> der_signature_to_raw(std::span<const std::uint8_t> der);

// True when `signature` has a form a signature can have: 64 bytes r || s,
// or exactly one DER ECDSA-Sig-Value. Anything else is malformed, which a
// user needs told apart from a signature that does not verify.
bool well_formed_signature(std::span<const std::uint8_t> signature);

// Checks an ECDSA signature over SHA-256(message). `signature` may be
// r || s or DER; anything else does not verify.
bool verify_signature(EVP_PKEY* key, std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature);

}  // namespace tavek::host
