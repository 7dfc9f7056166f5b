// SPDX-License-Identifier: Apache-2.0
#include "backend/memory/stack_scrub.hpp"

#include <array>

#include "backend/memory/wiping_buffer.hpp"

namespace tavek {

// Not inlined, so that the array is a frame of its own right below the
// caller's, where the ESAPI call's frames were; the wipe is a call the
// compiler cannot drop, and the array's bytes are never read.
[[gnu::noinline]] void scrub_stack_below() noexcept {
    // Left uninitialised: the wipe is its one write, and one that stays.
    std::array<unsigned char, stack_scrub_depth> below;  // NOLINT(cppcoreguidelines-pro-type-member-init)
    wipe(below.data(), below.size());
}

}  // namespace tavek
