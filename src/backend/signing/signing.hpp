// SPDX-License-Identifier: Apache-2.0
#pragma once
// The ECDSA P-256 signing key: creation, public key, signatures.
#include <cstdint>
#include <span>
#include <tss2/tss2_tpm2_types.h>

#include "backend/memory/heap_buffer.hpp"
#include "backend/result.hpp"

namespace tavek {

// An unrestricted (signer) or restricted (attestation key) ECDSA P-256
// signing key with SHA-256 and an empty unique point.
TPMT_PUBLIC ecdsa_key_template(bool restricted);

Result<HeapBuffer> signer_create();
Result<HeapBuffer> signer_public(std::span<const std::uint8_t> signer_blob);
Result<HeapBuffer> signer_sign(std::span<const std::uint8_t> signer_blob, std::span<const std::uint8_t> message);

}  // namespace tavek
