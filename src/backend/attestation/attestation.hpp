// SPDX-License-Identifier: Apache-2.0
#pragma once
// Attestation: the attestation key, PCR quotes, the EK certificate.
#include <cstdint>
#include <span>
#include <tss2/tss2_common.h>
#include <tss2/tss2_tpm2_types.h>

#include "backend/memory/heap_buffer.hpp"
#include "backend/result.hpp"

namespace tavek {

// Largest nonce TPM2_Quote takes as qualifyingData.
inline constexpr std::size_t max_nonce_size = 64;
// NV index of the ECC NIST P-256 EK certificate (TCG EK credential profile).
inline constexpr std::uint32_t ek_certificate_nv_index = 0x01C0000A;
// Largest chunk asked of one TPM2_NV_Read.
inline constexpr std::uint16_t nv_read_chunk = 1024;

Result<HeapBuffer> ak_create();
Result<HeapBuffer> quote(std::span<const std::uint8_t> ak_blob, std::span<const std::uint8_t> nonce);
Result<HeapBuffer> ek_certificate();

// The chunk size that ek_certificate() reads with, from the outcome of
// TPM2_GetCapability for TPM_PT_NV_BUFFER_MAX: the TPM's NV buffer where it
// reports a usable one below 1024, else 1024; a failure of the software
// stack is its cause (a memory code ends the process).
Result<std::uint16_t> nv_chunk_limit_of(TSS2_RC rc, const TPMS_CAPABILITY_DATA* answer);

// Decodes the TPMS_ATTEST that TPM2_Quote returned into `out` and checks
// it: the TPM's magic, the quote type, counts and sizes within their
// arrays. A wrong magic fails with the cause "the provided parameter is
// invalid for that type." on every tpm2-tss release.
Status decode_quote_attest(std::span<const std::uint8_t> bytes, TPMS_ATTEST& out);

}  // namespace tavek
