// SPDX-License-Identifier: Apache-2.0
#pragma once
// Results are built in storage from the C heap so that the host can give it
// back with tavek_tpm_free(), which wipes and frees it. Nothing here is
// wiped on the way: results hold only what the host is meant to have, and
// a result that carries a secret (unsealed data) is built at its exact size
// at once, so no growth leaves a copy behind.
#include <cstddef>
#include <cstdint>
#include <span>

namespace tavek {

// A result as handed to the host: exactly `len` bytes at `ptr`; an empty
// result is length 0 at the placeholder address 1.
struct OwnedBuffer {
    std::uint8_t* ptr;
    std::size_t len;
};

class HeapBuffer {
public:
    HeapBuffer() noexcept = default;
    // Reserves room for `capacity` bytes up front.
    explicit HeapBuffer(std::size_t capacity);
    static HeapBuffer copy_of(std::span<const std::uint8_t> bytes);

    HeapBuffer(HeapBuffer&& other) noexcept;
    HeapBuffer& operator=(HeapBuffer&& other) noexcept;
    HeapBuffer(const HeapBuffer&) = delete;
    HeapBuffer& operator=(const HeapBuffer&) = delete;
    ~HeapBuffer();

    void append(std::span<const std::uint8_t> bytes);
    void append_u32_le(std::uint32_t value);

    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }

    // Shrinks the storage to the result's length and gives it up.
    OwnedBuffer release_trimmed() noexcept;

private:
    void grow_to(std::size_t capacity);

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// The address an empty result carries; never dereferenced.
inline std::uint8_t* empty_result_address() noexcept {
    return reinterpret_cast<std::uint8_t*>(std::uintptr_t{1});  // NOLINT(performance-no-int-to-ptr): never dereferenced
}

}  // namespace tavek
