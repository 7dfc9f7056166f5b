// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the eight data operations have in common at the boundary: the
// hand-out of the result, the single error event, and the rule that no
// exception leaves an exported function. Each exported function makes its
// own argument checks first and then runs its operation through here.
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "backend/fatal.hpp"
#include "backend/memory/heap_buffer.hpp"
#include "backend/result.hpp"
#include "lib/event_log.hpp"

namespace tavek {

// Output slots must both be given.
inline bool slots_given(std::uint8_t** out_ptr, std::size_t* out_len) noexcept {
    return out_ptr != nullptr && out_len != nullptr;
}

// A null input pointer stands for the empty input only with length 0.
inline bool input_given(const std::uint8_t* bytes, std::size_t len) noexcept { return bytes != nullptr || len == 0; }

// The input as a range; with length 0 the pointer is never read.
inline std::span<const std::uint8_t> input_range(const std::uint8_t* bytes, std::size_t len) noexcept {
    if (len == 0) {
        return {};
    }
    return {bytes, len};
}

inline void report_failure(std::string_view function, const ErrorText& error) {
    log::emit(log::Level::Error, log::plugin_target, [&] {
        std::string text;
        text.reserve(function.size() + 2 + error.size());
        text.append(function).append(": ").append(error);
        return text;
    });
}

// Runs `operation` (returning Result<HeapBuffer>) and turns its outcome into
// the status code: on success the slots receive length, then address.
template <class Operation>
std::int32_t run_data_operation(std::string_view function, std::uint8_t** out_ptr, std::size_t* out_len,
                                Operation&& operation) noexcept {
    try {
        Result<HeapBuffer> result = operation();
        if (!result) {
            report_failure(function, result.error());
            return -1;
        }
        OwnedBuffer out = result->release_trimmed();
        *out_len = out.len;
        *out_ptr = out.ptr;
        return 0;
    } catch (const std::bad_alloc&) {
        fatal("out of memory");
    } catch (...) {
        fatal("unexpected exception inside the plug-in");
    }
}

}  // namespace tavek
