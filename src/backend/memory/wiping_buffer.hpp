// SPDX-License-Identifier: Apache-2.0
#pragma once
// A byte buffer for secrets, decoded private parts and digests: its whole
// allocation, used bytes and spare capacity alike, is overwritten with zeros
// (by a call the compiler cannot drop) before the memory goes back.
#include <cstddef>
#include <cstdint>
#include <span>

namespace tavek {

class WipingBuffer {
public:
    WipingBuffer() noexcept = default;
    // A buffer of `size` zero bytes.
    explicit WipingBuffer(std::size_t size);
    static WipingBuffer copy_of(std::span<const std::uint8_t> bytes);

    WipingBuffer(WipingBuffer&& other) noexcept;
    WipingBuffer& operator=(WipingBuffer&& other) noexcept;
    WipingBuffer(const WipingBuffer&) = delete;
    WipingBuffer& operator=(const WipingBuffer&) = delete;
    ~WipingBuffer();

    std::uint8_t* data() noexcept { return data_; }
    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    std::span<std::uint8_t> bytes() noexcept { return {data_, size_}; }
    std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }

    // Appends bytes, growing by moving into a fresh allocation; the old
    // one is wiped before it is released.
    void append(std::span<const std::uint8_t> bytes);
    // Wipes and releases the storage now.
    void clear() noexcept;

private:
    void reserve(std::size_t capacity);

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Overwrites `bytes` with zeros in a way the optimiser keeps.
void wipe(void* bytes, std::size_t size) noexcept;

namespace testing_hooks {
// Called with each allocation just before a WipingBuffer releases it, so a
// test can see that the bytes are zero by then. Null in production.
using ReleaseObserver = void (*)(const std::uint8_t* bytes, std::size_t capacity);
void set_wiping_release_observer(ReleaseObserver observer) noexcept;
}  // namespace testing_hooks

}  // namespace tavek
