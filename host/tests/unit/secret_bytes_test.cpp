// SPDX-License-Identifier: Apache-2.0
// The host's copies of a secret are wiped before their memory goes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "outputs/secret_bytes.hpp"

namespace tavek::host {
namespace {

// Takes memory from the heap and, when it is given back, remembers what it
// held at that moment.
std::vector<std::vector<std::uint8_t>> returned_contents;

template <class T>
struct RecordingAllocator {
    using value_type = T;
    RecordingAllocator() = default;
    template <class U>
    RecordingAllocator(const RecordingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(p);
        returned_contents.emplace_back(bytes, bytes + n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const RecordingAllocator<U>&) const noexcept {
        return true;
    }
};

using Recorded = std::vector<std::uint8_t, WipingAllocator<std::uint8_t, RecordingAllocator<std::uint8_t>>>;

bool all_zero(const std::vector<std::uint8_t>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

TEST(SecretBytes, EveryBufferIsWipedWhenGrowingAndWhenDestroyed) {
    returned_contents.clear();
    {
        Recorded secret;
        for (int i = 0; i < 300; ++i) {
            secret.push_back(0xA5);  // several reallocations
        }
    }
    ASSERT_GE(returned_contents.size(), 2u);
    for (const auto& contents : returned_contents) {
        EXPECT_TRUE(all_zero(contents));
    }
}

}  // namespace
}  // namespace tavek::host
