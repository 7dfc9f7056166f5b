// SPDX-License-Identifier: Apache-2.0
#pragma once
// What a call leaves on the stack of the thread that made it, searched
// without running anything on that thread after the call.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace tavek::testing {

// N bytes of a xorshift sequence from `seed`: a secret that no structure
// holds by chance.
template <std::size_t N>
constexpr std::array<std::uint8_t, N> made_up_secret(std::uint32_t seed) {
    std::array<std::uint8_t, N> bytes{};
    std::uint32_t x = seed;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return bytes;
}

// Any 16 bytes of a secret found in place count as a copy of it.
inline constexpr std::size_t copy_chunk = 16;

// The places in `bytes` where a copy of `secret` starts, each counted once
// however many of its chunks are left there.
int copies_in(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> secret);

// Runs `work` on a fresh thread whose stack the test owns (1 MiB). Once
// `work` has returned, the thread spins on an atomic flag, which calls
// nothing and so writes no frame below its own, and the calling thread
// counts the copies of `secret` on the whole of that stack, dead frames
// included. -1 (with a test failure) if the thread cannot be made.
int copies_left_on_the_stack_by(const std::function<void()>& work, std::span<const std::uint8_t> secret);

// Called from inside `work` on that thread, holds it there and has the
// copies counted at that point instead (once; `work` then goes on). Its
// frame is a few bytes deep. On any other thread it returns at once.
void hold_for_the_stack_search() noexcept;

}  // namespace tavek::testing
