// SPDX-License-Identifier: Apache-2.0
#pragma once
// Exhausted memory or a broken invariant ends the process: nothing the
// library could return would be trustworthy after either.

#include <cstddef>

namespace tavek {

// Writes "tavek-tpm-plugin: fatal: <what>" to standard error and aborts.
[[noreturn]] void fatal(const char* what) noexcept;

// malloc/realloc that never return null: failure is fatal.
void* checked_malloc(std::size_t size) noexcept;
void* checked_realloc(void* ptr, std::size_t size) noexcept;

}  // namespace tavek
