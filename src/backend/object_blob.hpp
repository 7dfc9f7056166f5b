// SPDX-License-Identifier: Apache-2.0
#pragma once
// The byte form in which a child object leaves the library and comes back:
// a 32-bit little-endian length L, the L bytes of the TPM-wrapped private
// part, then the TPMT_PUBLIC in the TPM's marshalling. No tag tells the
// kinds apart; the TPM refuses a blob of the wrong kind.
#include <cstdint>
#include <expected>
#include <span>
#include <tss2/tss2_tpm2_types.h>

#include "backend/memory/heap_buffer.hpp"
#include "backend/memory/wiping_buffer.hpp"
#include "backend/result.hpp"

namespace tavek {

// The three kinds of blob, one layout. The plug-in's decoding failures use
// the kind's words, and an attestation-key blob is read with the signer's
// ("signer blob too short"); the host tells the kinds apart by the public
// area each carries.
enum class BlobKind { Sealed, Signer, AttestationKey };

struct ObjectBlob {
    WipingBuffer private_part;
    TPMT_PUBLIC public_area;
};

// The two fields of a blob as they lie in its bytes, before either is read:
// the private part, and the public area running to the end of the blob.
struct BlobFields {
    std::span<const std::uint8_t> private_part;
    std::span<const std::uint8_t> public_area;
};

// Why bytes have no blob fields: fewer than 4 bytes, or fewer than 4 + L.
enum class BlobFault { TooShort, Truncated };

// Reads only the length prefix; 4 + L is computed without overflow.
std::expected<BlobFields, BlobFault> object_blob_fields(std::span<const std::uint8_t> blob);

// The TPMT_PUBLIC at the start of `bytes`; trailing bytes are ignored.
// Returns the bare cause on failure.
Result<TPMT_PUBLIC> unmarshal_public_area(std::span<const std::uint8_t> bytes);

// Marshals a public area for a blob. Returns the bare cause on failure.
Result<HeapBuffer> marshal_public_area(const TPMT_PUBLIC& area);

// 4 + L + P bytes, or "private blob too large".
Result<HeapBuffer> encode_object_blob(std::span<const std::uint8_t> private_part,
                                      std::span<const std::uint8_t> marshalled_public);

// Reads only inside `blob`; trailing bytes after the public area are ignored.
Result<ObjectBlob> decode_object_blob(std::span<const std::uint8_t> blob, BlobKind kind);

}  // namespace tavek
