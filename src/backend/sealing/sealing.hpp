// SPDX-License-Identifier: Apache-2.0
#pragma once
// Sealing a small secret to this TPM and getting it back.
#include <cstdint>
#include <span>

#include "backend/memory/heap_buffer.hpp"
#include "backend/result.hpp"
#include <tss2/tss2_tpm2_types.h>

namespace tavek {

// Most bytes a sealed data object can hold (TPM2B_SENSITIVE_DATA).
inline constexpr std::size_t max_secret_size = 256;

TPMT_PUBLIC sealed_object_template();

Result<HeapBuffer> seal(std::span<const std::uint8_t> secret);
Result<HeapBuffer> unseal(std::span<const std::uint8_t> sealed_blob);

}  // namespace tavek
