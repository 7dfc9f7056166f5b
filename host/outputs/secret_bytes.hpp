// SPDX-License-Identifier: Apache-2.0
#pragma once
// Bytes that hold a secret (read from a file to be sealed, or unsealed):
// every buffer the vector lets go of, on growth or destruction, is wiped
// with OPENSSL_cleanse before it goes back to the heap.
#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tavek::host {

// `Base` hands out and takes back the memory (a stateless allocator).
template <class T, class Base = std::allocator<T>>
struct WipingAllocator {
    using value_type = T;
    template <class U>
    struct rebind {  // NOLINT(readability-identifier-naming): the allocator requirements name it
        using other = WipingAllocator<U, typename std::allocator_traits<Base>::template rebind_alloc<U>>;
    };
    WipingAllocator() = default;
    template <class U, class OtherBase>
    WipingAllocator(const WipingAllocator<U, OtherBase>&) noexcept {}
    T* allocate(std::size_t n) { return Base{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        OPENSSL_cleanse(p, n * sizeof(T));
        Base{}.deallocate(p, n);
    }
    template <class U, class OtherBase>
    bool operator==(const WipingAllocator<U, OtherBase>&) const noexcept {
        return true;
    }
};

using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

}  // namespace tavek::host
