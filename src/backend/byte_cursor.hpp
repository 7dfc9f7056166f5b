// SPDX-License-Identifier: Apache-2.0
#pragma once
// Bounds-checked reading and writing of bytes, for the whole tree: the
// library's own formats (the object blob and the quote result, little-endian)
// and the TPM's commands and answers (big-endian). A read past the end
// yields nothing instead of reading outside the span.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tavek {

// The TPM's big-endian fields at a place the caller has checked is there.
inline std::uint16_t be16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

inline std::uint32_t be32(const std::uint8_t* p) noexcept {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

inline void put_be16(std::uint8_t* p, std::uint16_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

inline void put_be32(std::uint8_t* p, std::uint32_t v) noexcept {
    put_be16(p, static_cast<std::uint16_t>(v >> 16));
    put_be16(p + 2, static_cast<std::uint16_t>(v));
}

inline void store_u32_le(std::uint8_t* out, std::uint32_t v) noexcept {
    out[0] = static_cast<std::uint8_t>(v);
    out[1] = static_cast<std::uint8_t>(v >> 8);
    out[2] = static_cast<std::uint8_t>(v >> 16);
    out[3] = static_cast<std::uint8_t>(v >> 24);
}

// Reads off the front of a span: u16() and u32() in the TPM's order,
// u32_le() in the library's own.
class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

    std::optional<std::uint8_t> u8() noexcept {
        if (left() < 1) {
            return std::nullopt;
        }
        return bytes_[pos_++];
    }

    std::optional<std::uint16_t> u16() noexcept {
        if (left() < 2) {
            return std::nullopt;
        }
        const std::uint16_t v = be16(bytes_.data() + pos_);
        pos_ += 2;
        return v;
    }

    std::optional<std::uint32_t> u32() noexcept {
        if (left() < 4) {
            return std::nullopt;
        }
        const std::uint32_t v = be32(bytes_.data() + pos_);
        pos_ += 4;
        return v;
    }

    std::optional<std::uint32_t> u32_le() noexcept {
        if (left() < 4) {
            return std::nullopt;
        }
        const std::uint8_t* p = bytes_.data() + pos_;
        const std::uint32_t v = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
        pos_ += 4;
        return v;
    }

    std::optional<std::span<const std::uint8_t>> bytes(std::uint64_t n) noexcept {
        if (n > left()) {
            return std::nullopt;
        }
        auto taken = bytes_.subspan(pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::size_t>(n);
        return taken;
    }

    bool skip(std::size_t n) noexcept { return bytes(n).has_value(); }

    std::span<const std::uint8_t> rest() const noexcept { return bytes_.subspan(pos_); }
    std::size_t left() const noexcept { return bytes_.size() - pos_; }
    std::size_t pos() const noexcept { return pos_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

// Appends to a byte string of its own, in the TPM's order.
class ByteWriter {
public:
    ByteWriter& u8(std::uint8_t v) {
        bytes_.push_back(v);
        return *this;
    }
    ByteWriter& u16(std::uint16_t v) {
        std::uint8_t b[2];
        put_be16(b, v);
        bytes_.insert(bytes_.end(), b, b + 2);
        return *this;
    }
    ByteWriter& u32(std::uint32_t v) {
        std::uint8_t b[4];
        put_be32(b, v);
        bytes_.insert(bytes_.end(), b, b + 4);
        return *this;
    }
    ByteWriter& bytes(std::span<const std::uint8_t> b) {
        bytes_.insert(bytes_.end(), b.begin(), b.end());
        return *this;
    }
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace tavek
