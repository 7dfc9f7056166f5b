// SPDX-License-Identifier: Apache-2.0
#pragma once
// Test-side verification with OpenSSL, independent of the plug-in.
#include <cstdint>
#include <span>
#include <vector>

namespace tavek::testing {

// True if `signature` (64 bytes r || s) is a valid ECDSA P-256 signature
// over SHA-256(message) under the 65-byte SEC1 point `public_key`.
bool verify_p256_sha256(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                        std::span<const std::uint8_t> signature);

std::vector<std::uint8_t> sha256(std::span<const std::uint8_t> bytes);

}  // namespace tavek::testing
