// SPDX-License-Identifier: Apache-2.0
// Small helpers for the line-based control files.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavek::swtpm {

std::vector<std::string_view> split_words(std::string_view line);
std::vector<std::string_view> split_lines(std::string_view text);
// The parts between separators, empty ones included ("a,,b": three).
std::vector<std::string_view> split_on(std::string_view text, char sep);

// The one reading of a number in the control files and the daemon's
// options: decimal digits (no leading zero, so nothing is read as octal) or
// 0x and 1 to 16 hexadecimal digits, the whole word, within 64 bits; no
// sign, space or suffix.
std::optional<std::uint64_t> parse_number(std::string_view word);

// The same, within [min, max]; the error names `what` and the range.
std::expected<std::uint64_t, std::string> parse_number(std::string_view word, std::string_view what, std::uint64_t min,
                                                       std::uint64_t max);

std::string hex32(std::uint32_t v);

// A command code from its wire-log name or as a number; only a command of
// the table.
std::optional<std::uint32_t> parse_command_code(std::string_view word);

}  // namespace tavek::swtpm
