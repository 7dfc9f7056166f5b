// SPDX-License-Identifier: Apache-2.0
#include "quote_parse.hpp"

#include <cstddef>
#include <tss2/tss2_mu.h>
#include <vector>

#include "backend/byte_cursor.hpp"

namespace tavek::host {
namespace {

// Reads length-prefixed fields off the front of a span; every read checks
// the bytes it needs are there before touching them.
class FieldReader {
public:
    explicit FieldReader(std::span<const std::uint8_t> bytes) : reader_(bytes) {}

    // Each call consumes one prefix and its bytes, so callers must ask for the fields in the order
    // they were written; `name` only labels the error.
    std::expected<std::span<const std::uint8_t>, std::string> field(const char* name) {
        const std::optional<std::uint32_t> length = reader_.u32_le();
        if (!length) {
            return std::unexpected(std::string(name) + " length missing");
        }
        const std::optional<std::span<const std::uint8_t>> bytes = reader_.bytes(*length);
        if (!bytes) {
            return std::unexpected(std::string(name) + " truncated (" + std::to_string(*length) + " bytes announced, " +
                                   std::to_string(reader_.left()) + " left)");
        }
        return *bytes;
    }

    std::size_t left() const { return reader_.left(); }

private:
    ByteReader reader_;
};

std::string wrong_size(const char* name, std::size_t got, std::size_t want) {
    return std::string(name) + " is " + std::to_string(got) + " bytes, expected " + std::to_string(want);
}

}  // namespace

// Stops at the first field that fails. The result borrows from `bytes`, so the caller must keep
// that buffer alive while it uses the fields.
std::expected<QuoteFields, std::string> parse_quote(std::span<const std::uint8_t> bytes) {
    FieldReader reader(bytes);
    QuoteFields fields;

    auto attest = reader.field("attestation field");
    if (!attest) {
        return std::unexpected(attest.error());
    }
    // This field has no fixed size, so only emptiness is refused here; its structure is left to
    // unmarshal_attest.
    if (attest->empty()) {
        return std::unexpected(std::string("attestation field is empty"));
    }
    fields.attest = *attest;

    auto signature = reader.field("signature field");
    if (!signature) {
        return std::unexpected(signature.error());
    }
    if (signature->size() != quote_signature_size) {
        return std::unexpected(wrong_size("signature field", signature->size(), quote_signature_size));
    }
    fields.signature = *signature;

    auto mask = reader.field("PCR mask field");
    if (!mask) {
        return std::unexpected(mask.error());
    }
    // Must come before the [0] below, which would read past the end of an empty field.
    if (mask->size() != 1) {
        return std::unexpected(wrong_size("PCR mask field", mask->size(), 1));
    }
    fields.pcr_mask = (*mask)[0];

    auto key = reader.field("public key field");
    if (!key) {
        return std::unexpected(key.error());
    }
    if (key->size() != quote_public_key_size) {
        return std::unexpected(wrong_size("public key field", key->size(), quote_public_key_size));
    }
    // The 65 bytes are this tag plus 32 each for X and Y. Only the tag is tested, not whether the
    // point is on the curve.
    if ((*key)[0] != 0x04) {
        return std::unexpected(std::string("public key field is not an uncompressed point"));
    }
    fields.public_key = *key;

    // With an attestation of N bytes the whole input is exactly N + 146: four 4-byte prefixes,
    // then 64, 1 and 65.
    if (reader.left() != 0) {
        return std::unexpected(std::to_string(reader.left()) + " bytes left over after the four fields");
    }
    return fields;
}

// Success says nothing about the magic: the caller must compare out.magic itself. On success
// `offset` is the number of bytes decoded, which also holds for `attest`, as the copy has the same
// layout.
TSS2_RC unmarshal_attest(std::span<const std::uint8_t> attest, std::size_t& offset, TPMS_ATTEST& out) {
    std::uint32_t magic = 0;
    offset = 0;
    // Fails when there are fewer than four bytes; the full decoder then supplies the error code.
    if (Tss2_MU_UINT32_Unmarshal(attest.data(), attest.size(), &offset, &magic) != TSS2_RC_SUCCESS) {
        offset = 0;
        return Tss2_MU_TPMS_ATTEST_Unmarshal(attest.data(), attest.size(), &offset, &out);
    }
    std::vector<std::uint8_t> copy(attest.begin(), attest.end());
    // The read above moved the offset to 4; without the reset the constant would overwrite the
    // bytes after the magic.
    offset = 0;
    TSS2_RC rc = Tss2_MU_UINT32_Marshal(TPM2_GENERATED_VALUE, copy.data(), copy.size(), &offset);
    if (rc != TSS2_RC_SUCCESS) {
        return rc;
    }
    offset = 0;
    rc = Tss2_MU_TPMS_ATTEST_Unmarshal(copy.data(), copy.size(), &offset, &out);
    if (rc == TSS2_RC_SUCCESS) {
        // Puts back the value read from the input, in place of the constant the decoder saw.
        out.magic = magic;
    }
    return rc;
}

}  // namespace tavek::host
