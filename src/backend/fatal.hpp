// SPDX-License-Identifier: Apache-2.0
#pragma once
// Exhausted memory or a broken invariant ends the process: nothing the
// library could return would be trustworthy after either.

#include <cstddef>

namespace tavek {

// Writes "<program>: fatal: <what>" to standard error and aborts. The
// program is the plug-in, "tavek-tpm-plugin", unless the program that links
// this code for itself named itself with set_fatal_program.
[[noreturn]] void fatal(const char* what) noexcept;

// Names the program in fatal()'s line from now on; name must outlive the
// process (a string literal).
void set_fatal_program(const char* name) noexcept;

// malloc/realloc that never return null: failure is fatal.
void* checked_malloc(std::size_t size) noexcept;
void* checked_realloc(void* ptr, std::size_t size) noexcept;

}  // namespace tavek
