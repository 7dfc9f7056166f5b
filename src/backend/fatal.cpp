// SPDX-License-Identifier: Apache-2.0
#include "backend/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace tavek {

void fatal(const char* what) noexcept {
    std::fprintf(stderr, "tavek-tpm-plugin: fatal: %s\n", what);
    // abort need not flush stdio buffers, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

void* checked_malloc(std::size_t size) noexcept {
    // malloc(0) may return null, which would look like exhausted memory; asking for 1 byte avoids
    // that.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        fatal("out of memory");
    }
    return p;
}

void* checked_realloc(void* ptr, std::size_t size) noexcept {
    // A zero size could free the block and return null, so it becomes 1.
    void* p = std::realloc(ptr, size == 0 ? 1 : size);
    if (p == nullptr) {
        fatal("out of memory");
    }
    return p;
}

}  // namespace tavek
