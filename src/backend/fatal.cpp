// SPDX-License-Identifier: Apache-2.0
#include "backend/fatal.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace tavek {
namespace {

// Atomic, so a name can be set while another thread is in fatal(). Only the pointer is stored.
std::atomic<const char*> fatal_program{"tavek-tpm-plugin"};

}  // namespace

void set_fatal_program(const char* name) noexcept { fatal_program.store(name); }

void fatal(const char* what) noexcept {
    std::fprintf(stderr, "%s: fatal: %s\n", fatal_program.load(), what);
    std::fflush(stderr);
    std::abort();
}

void* checked_malloc(std::size_t size) noexcept {
    // malloc(0) may return null, which would look like exhausted memory; asking for one byte
    // avoids that.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        fatal("out of memory");
    }
    return p;
}

void* checked_realloc(void* ptr, std::size_t size) noexcept {
    // Size 0 could free the block and return null.
    void* p = std::realloc(ptr, size == 0 ? 1 : size);
    if (p == nullptr) {
        fatal("out of memory");
    }
    return p;
}

}  // namespace tavek
