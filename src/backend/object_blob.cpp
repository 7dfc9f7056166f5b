// SPDX-License-Identifier: Apache-2.0
#include "backend/object_blob.hpp"

#include <cstddef>
#include <string>
#include <tss2/tss2_mu.h>

#include "backend/byte_cursor.hpp"
#include "backend/causes.hpp"
#include "backend/rc_text.hpp"
#include "backend/tpm_checks.hpp"

namespace tavek {
namespace {

// An attestation-key blob is read with the signer's words.
std::string blob_text(BlobKind kind, std::string_view rest) {
    // Anything but Sealed gets the signer's word; the trailing space lets the rest follow
    // directly.
    std::string text = kind == BlobKind::Sealed ? "sealed " : "signer ";
    text += rest;
    return text;
}

}  // namespace

Result<HeapBuffer> marshal_public_area(const TPMT_PUBLIC& area) {
    // The largest TPMT_PUBLIC in the TPM's marshalling.
    std::uint8_t buffer[612];
    // The marshaller advances this from 0 by what it writes, so afterwards it is the encoded
    // length and only that part of the buffer is copied out.
    std::size_t offset = 0;
    TSS2_RC rc = Tss2_MU_TPMT_PUBLIC_Marshal(&area, buffer, sizeof buffer, &offset);
    if (rc != TSS2_RC_SUCCESS) {
        return fail(rc_text(rc));
    }
    return HeapBuffer::copy_of(std::span<const std::uint8_t>(buffer, offset));
}

Result<HeapBuffer> encode_object_blob(std::span<const std::uint8_t> private_part,
                                      std::span<const std::uint8_t> marshalled_public) {
    // The length prefix has 32 bits; without this check the cast below would drop the high bits
    // and the blob would be split in the wrong place.
    if (private_part.size() > UINT32_MAX) {
        return fail("private blob too large");
    }
    HeapBuffer blob(4 + private_part.size() + marshalled_public.size());
    // A 3-byte private part gives the prefix 03 00 00 00; with a 5-byte public area the blob is 12
    // bytes.
    blob.append_u32_le(static_cast<std::uint32_t>(private_part.size()));
    blob.append(private_part);
    blob.append(marshalled_public);
    return blob;
}

std::expected<BlobFields, BlobFault> object_blob_fields(std::span<const std::uint8_t> blob) {
    ByteReader reader(blob);
    std::optional<std::uint32_t> private_size = reader.u32_le();
    if (!private_size) {
        return std::unexpected(BlobFault::TooShort);
    }
    // With a prefix of 10 and only 6 bytes after it, this read fails and the blob counts as
    // truncated.
    std::optional<std::span<const std::uint8_t>> private_bytes = reader.bytes(*private_size);
    if (!private_bytes) {
        return std::unexpected(BlobFault::Truncated);
    }
    // Both spans point into the caller's blob and are valid only as long as its bytes are.
    return BlobFields{*private_bytes, reader.rest()};
}

Result<TPMT_PUBLIC> unmarshal_public_area(std::span<const std::uint8_t> bytes) {
    TPMT_PUBLIC area{};
    std::size_t offset = 0;
    TSS2_RC rc = Tss2_MU_TPMT_PUBLIC_Unmarshal(bytes.data(), bytes.size(), &offset, &area);
    if (rc == TSS2_MU_RC_BAD_VALUE) {
        // The unmarshaller stops at a type or algorithm selector it does not
        // know: an area the library cannot handle, told as check_public_area
        // tells it.
        return fail(cause::bad_value);
    }
    if (rc != TSS2_RC_SUCCESS) {
        return fail(rc_text(rc));
    }
    return area;
}

Result<ObjectBlob> decode_object_blob(std::span<const std::uint8_t> blob, BlobKind kind) {
    std::expected<BlobFields, BlobFault> fields = object_blob_fields(blob);
    if (!fields) {
        return fail(blob_text(kind, fields.error() == BlobFault::TooShort ? "blob too short" : "blob truncated"));
    }
    // The prefix may claim any length the blob can hold, so the limit is applied before the
    // private part is copied.
    if (fields->private_part.size() > max_private_size) {
        return fail(blob_text(kind, "private: ") += cause::bad_size);
    }
    // The private part is copied into wiping storage, so the result does not depend on the blob's
    // lifetime.
    ObjectBlob decoded{WipingBuffer::copy_of(fields->private_part), TPMT_PUBLIC{}};

    TAVEK_TRY(area, labelled(blob_text(kind, "public: "), unmarshal_public_area(fields->public_area)));
    decoded.public_area = *area;
    // Unmarshalling shows only that the area is well formed; whether the library can use it is
    // decided here, and a refusal carries the same "public: " label.
    if (Status usable = check_public_area(decoded.public_area); !usable) {
        return fail(blob_text(kind, "public: ") += usable.error());
    }
    return decoded;
}

}  // namespace tavek
