// SPDX-License-Identifier: Apache-2.0
#pragma once
// Bounds-checked reading and writing of the library's own byte formats (the
// object blob and the quote result). A read past the end yields nothing
// instead of reading outside the span.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tavek {

class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> bytes) noexcept : rest_(bytes) {}

    std::optional<std::uint32_t> u32_le() noexcept {
        if (rest_.size() < 4) {
            return std::nullopt;
        }
        std::uint32_t v = static_cast<std::uint32_t>(rest_[0]) | static_cast<std::uint32_t>(rest_[1]) << 8 |
                          static_cast<std::uint32_t>(rest_[2]) << 16 | static_cast<std::uint32_t>(rest_[3]) << 24;
        rest_ = rest_.subspan(4);
        return v;
    }

    std::optional<std::span<const std::uint8_t>> bytes(std::uint64_t n) noexcept {
        if (n > rest_.size()) {
            return std::nullopt;
        }
        auto taken = rest_.first(static_cast<std::size_t>(n));
        rest_ = rest_.subspan(static_cast<std::size_t>(n));
        return taken;
    }

    std::span<const std::uint8_t> rest() const noexcept { return rest_; }

private:
    std::span<const std::uint8_t> rest_;
};

inline void store_u32_le(std::uint8_t* out, std::uint32_t v) noexcept {
    out[0] = static_cast<std::uint8_t>(v);
    out[1] = static_cast<std::uint8_t>(v >> 8);
    out[2] = static_cast<std::uint8_t>(v >> 16);
    out[3] = static_cast<std::uint8_t>(v >> 24);
}

}  // namespace tavek
