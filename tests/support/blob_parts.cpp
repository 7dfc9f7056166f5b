// SPDX-License-Identifier: Apache-2.0
#include "support/blob_parts.hpp"

#include <tss2/tss2_mu.h>

#include <cstddef>

namespace tavek::testing {

// Unlike a plain length check, this also demands that the public area fill the rest: one extra
// trailing byte gives an empty result.
std::optional<BlobParts> split_blob(const Bytes& blob) {
    if (blob.size() < 4) {
        return std::nullopt;
    }
    const std::size_t length =
        std::size_t{blob[0]} | std::size_t{blob[1]} << 8 | std::size_t{blob[2]} << 16 | std::size_t{blob[3]} << 24;
    // Subtracting from the size, already known to be at least 4, cannot wrap. With 100 bytes in
    // the blob, a length of 96 passes and 97 fails.
    if (blob.size() - 4 < length) {
        return std::nullopt;
    }
    BlobParts parts;
    const auto private_end = blob.begin() + static_cast<std::ptrdiff_t>(4 + length);
    parts.private_part.assign(blob.begin() + 4, private_end);
    parts.public_bytes.assign(private_end, blob.end());
    std::size_t offset = 0;
    if (Tss2_MU_TPMT_PUBLIC_Unmarshal(parts.public_bytes.data(), parts.public_bytes.size(), &offset,
                                      &parts.public_area) != TSS2_RC_SUCCESS ||
        offset != parts.public_bytes.size()) {
        return std::nullopt;
    }
    return parts;
}

// The area must be an ECC one, since the union is read as such. Coordinates are not padded, so a
// 31-byte x with a 32-byte y gives 64 bytes.
Bytes sec1_point(const TPMT_PUBLIC& area) {
    Bytes point{0x04};
    const TPM2B_ECC_PARAMETER& x = area.unique.ecc.x;
    const TPM2B_ECC_PARAMETER& y = area.unique.ecc.y;
    point.insert(point.end(), x.buffer, x.buffer + x.size);
    point.insert(point.end(), y.buffer, y.buffer + y.size);
    return point;
}

}  // namespace tavek::testing
