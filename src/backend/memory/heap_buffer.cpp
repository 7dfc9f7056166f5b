// SPDX-License-Identifier: Apache-2.0
#include "backend/memory/heap_buffer.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "backend/byte_cursor.hpp"
#include "backend/fatal.hpp"
#include "backend/memory/buffer_growth.hpp"

namespace tavek {

// A capacity of 0 allocates nothing and leaves data_ null.
HeapBuffer::HeapBuffer(std::size_t capacity) { grow_to(capacity); }

// Capacity equals length here, so release_trimmed can hand the block over without a realloc.
HeapBuffer HeapBuffer::copy_of(std::span<const std::uint8_t> bytes) {
    HeapBuffer buffer(bytes.size());
    buffer.append(bytes);
    return buffer;
}

HeapBuffer::HeapBuffer(HeapBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

HeapBuffer& HeapBuffer::operator=(HeapBuffer&& other) noexcept {
    // Moving a buffer onto itself would otherwise free the storage it is about to keep.
    if (this != &other) {
        std::free(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

HeapBuffer::~HeapBuffer() { std::free(data_); }

void HeapBuffer::grow_to(std::size_t capacity) {
    // Never shrinks; a smaller request leaves the block where it is.
    if (capacity <= capacity_) {
        return;
    }
    data_ = static_cast<std::uint8_t*>(checked_realloc(data_, capacity));
    capacity_ = capacity;
}

void HeapBuffer::append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return;
    }
    // With 10 bytes in a capacity of 16, appending 8 needs 18, and doubling gives 32.
    grow_to(capacity_for_append(size_, capacity_, bytes.size()));
    // grow_to() has left data_ non-null: bytes is not empty.
    std::memcpy(data_ + size_, bytes.data(), bytes.size());  // NOLINT(clang-analyzer-core.NonNullParamChecker)
    size_ += bytes.size();
}

void HeapBuffer::append_u32_le(std::uint32_t value) {
    std::uint8_t le[4];
    store_u32_le(le, value);
    append(le);
}

OwnedBuffer HeapBuffer::release_trimmed() noexcept {
    // An empty result carries the placeholder address instead of a heap block, so any reserved
    // storage is freed here.
    if (size_ == 0) {
        std::free(data_);
        data_ = nullptr;
        capacity_ = 0;
        return {empty_result_address(), 0};
    }
    if (capacity_ != size_) {
        data_ = static_cast<std::uint8_t*>(checked_realloc(data_, size_));
    }
    OwnedBuffer out{data_, size_};
    // Ownership has passed to `out`; clearing the members keeps the destructor from freeing the
    // block and leaves an empty, reusable buffer.
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
    return out;
}

}  // namespace tavek
