// SPDX-License-Identifier: Apache-2.0
#pragma once
// How the library's byte buffers grow when bytes are appended: to at least
// what they must hold, doubling so that repeated appends stay linear.
#include <cstddef>
#include <cstdint>

#include "backend/fatal.hpp"

namespace tavek {

// The capacity a buffer of `size` bytes in `capacity` needs to take `extra`
// more bytes (the current capacity when they already fit).
inline std::size_t capacity_for_append(std::size_t size, std::size_t capacity, std::size_t extra) noexcept {
    if (extra > SIZE_MAX - size) {
        fatal("buffer size overflow");
    }
    const std::size_t needed = size + extra;
    if (needed <= capacity) {
        return capacity;
    }
    const std::size_t doubled = capacity > SIZE_MAX / 2 ? SIZE_MAX : capacity * 2;
    return doubled > needed ? doubled : needed;
}

}  // namespace tavek
