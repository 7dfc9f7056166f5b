// SPDX-License-Identifier: Apache-2.0
#include "support/quote_fields.hpp"

#include <cstddef>

namespace tavek::testing {

// Moves one offset through the input, reading a length and copying that many bytes each round, so
// empty input gives an empty list rather than nullopt.
std::optional<std::vector<Bytes>> length_prefixed_fields(const Bytes& bytes) {
    std::vector<Bytes> fields;
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 4) {
            return std::nullopt;
        }
        const std::size_t length = std::size_t{bytes[at]} | std::size_t{bytes[at + 1]} << 8 |
                                   std::size_t{bytes[at + 2]} << 16 | std::size_t{bytes[at + 3]} << 24;
        at += 4;
        // Subtracting cannot wrap because at never passes the size, whereas at + length could
        // where size_t has 32 bits.
        if (bytes.size() - at < length) {
            return std::nullopt;
        }
        fields.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                            bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    return fields;
}

}  // namespace tavek::testing
