// SPDX-License-Identifier: Apache-2.0
#pragma once
// Byte forms the host receives: a public key as the 65-byte SEC1
// uncompressed point, an ECDSA signature as 64 bytes r || s.
#include <tss2/tss2_tpm2_types.h>

#include "backend/memory/heap_buffer.hpp"
#include "backend/result.hpp"

namespace tavek {

inline constexpr std::size_t sec1_point_size = 65;
inline constexpr std::size_t raw_signature_size = 64;

Result<HeapBuffer> encode_ecc_public_key(const TPMT_PUBLIC& area);
Result<HeapBuffer> encode_ecdsa_signature(const TPMT_SIGNATURE& signature);

}  // namespace tavek
