// SPDX-License-Identifier: Apache-2.0
#pragma once
// Every fallible step returns its value or the text that says what failed.
// The text is made once, where the failure happens; a caller that owns a
// stage label puts it in front with labelled(), every other caller passes
// the error on untouched.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tavek {

using ErrorText = std::string;

template <class T>
using Result = std::expected<T, ErrorText>;

using Status = Result<void>;

inline std::unexpected<ErrorText> fail(std::string_view text) { return std::unexpected<ErrorText>(std::string(text)); }

inline std::unexpected<ErrorText> fail(const char* text) { return std::unexpected<ErrorText>(std::string(text)); }

inline std::unexpected<ErrorText> fail(ErrorText&& text) { return std::unexpected<ErrorText>(std::move(text)); }

// Puts a stage label ("TPM2_Load (signer, wrong TPM?): ") in front of the
// cause of a failed step; a success passes through unchanged.
template <class T>
Result<T> labelled(std::string_view label, Result<T>&& result) {
    if (!result) {
        result.error().insert(0, label);
    }
    return std::move(result);
}

}  // namespace tavek

// Binds the value of a step that returns Result<T> to `name`, or returns its
// error text unchanged from the enclosing function. Keeps each step of an
// operation on one line.
#define TAVEK_TRY(name, ...)                           \
    auto name = (__VA_ARGS__);                         \
    if (!name) {                                       \
        return ::tavek::fail(std::move(name.error())); \
    }
