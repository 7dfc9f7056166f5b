// SPDX-License-Identifier: Apache-2.0
#include "backend/memory/wiping_buffer.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>
#include <utility>

#include "backend/fatal.hpp"
#include "backend/memory/buffer_growth.hpp"

namespace tavek {
namespace {

// Gives a move-only byte buffer its growth, transfer and release, with storage zeroed before it
// returns to the heap. Sizing and appending both allocate through reserve(), and every block given
// up passes through release(), which wipes, then notifies, then frees. The observer pointer is
// shared by all buffers, and is atomic so that it can be set while another thread releases one.
std::atomic<testing_hooks::ReleaseObserver> release_observer{nullptr};

void release(std::uint8_t* data, std::size_t capacity) noexcept {
    if (data == nullptr) {
        return;
    }
    // Covers the capacity, not the used size, so spare bytes are zero too when the observer looks;
    // free() must come last.
    wipe(data, capacity);
    if (auto observer = release_observer.load(std::memory_order_acquire)) {
        observer(data, capacity);
    }
    std::free(data);
}

}  // namespace

void wipe(void* bytes, std::size_t size) noexcept {
    if (bytes != nullptr && size != 0) {
        OPENSSL_cleanse(bytes, size);
    }
}

WipingBuffer::WipingBuffer(std::size_t size) {
    reserve(size);
    size_ = size;
}

WipingBuffer WipingBuffer::copy_of(std::span<const std::uint8_t> bytes) {
    WipingBuffer buffer;
    buffer.append(bytes);
    return buffer;
}

WipingBuffer::WipingBuffer(WipingBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

WipingBuffer& WipingBuffer::operator=(WipingBuffer&& other) noexcept {
    // Without this test a self-move would clear the buffer and lose its contents.
    if (this != &other) {
        clear();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

WipingBuffer::~WipingBuffer() { clear(); }

void WipingBuffer::clear() noexcept {
    release(data_, capacity_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

void WipingBuffer::reserve(std::size_t capacity) {
    if (capacity <= capacity_) {
        return;
    }
    auto* fresh = static_cast<std::uint8_t*>(checked_malloc(capacity));
    // The sizing constructor depends on this fill: it raises size_ without writing a byte.
    std::memset(fresh, 0, capacity);
    if (size_ != 0) {
        std::memcpy(fresh, data_, size_);
    }
    // Only after the copy, because the old block is its source.
    release(data_, capacity_);
    data_ = fresh;
    capacity_ = capacity;
}

void WipingBuffer::append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return;
    }
    reserve(capacity_for_append(size_, capacity_, bytes.size()));
    // reserve() has left data_ non-null: bytes is not empty.
    std::memcpy(data_ + size_, bytes.data(), bytes.size());  // NOLINT(clang-analyzer-core.NonNullParamChecker)
    size_ += bytes.size();
}

namespace testing_hooks {
void set_wiping_release_observer(ReleaseObserver observer) noexcept {
    // Pairs with the acquire load in release(), so whatever was written before the observer was
    // set is visible when it runs.
    release_observer.store(observer, std::memory_order_release);
}
}  // namespace testing_hooks

}  // namespace tavek
