// SPDX-License-Identifier: Apache-2.0
#pragma once
// The byte form in which a child object leaves the library and comes back:
// a 32-bit little-endian length L, the L bytes of the TPM-wrapped private
// part, then the TPMT_PUBLIC in the TPM's marshalling. No tag tells the
// kinds apart; the TPM refuses a blob of the wrong kind.
#include <cstdint>
#include <span>
#include <tss2/tss2_tpm2_types.h>

#include "backend/memory/heap_buffer.hpp"
#include "backend/memory/wiping_buffer.hpp"
#include "backend/result.hpp"

namespace tavek {

// Which words a decoding failure uses: attestation-key blobs are read as
// signer blobs.
enum class BlobKind { Sealed, Signer };

struct ObjectBlob {
    WipingBuffer private_part;
    TPMT_PUBLIC public_area;
};

// Marshals a public area for a blob. Returns the bare cause on failure.
Result<HeapBuffer> marshal_public_area(const TPMT_PUBLIC& area);

// 4 + L + P bytes, or "private blob too large".
Result<HeapBuffer> encode_object_blob(std::span<const std::uint8_t> private_part,
                                      std::span<const std::uint8_t> marshalled_public);

// Reads only inside `blob`; trailing bytes after the public area are ignored.
Result<ObjectBlob> decode_object_blob(std::span<const std::uint8_t> blob, BlobKind kind);

}  // namespace tavek
