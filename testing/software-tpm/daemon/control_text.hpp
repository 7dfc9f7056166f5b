// SPDX-License-Identifier: Apache-2.0
// Small helpers for the line-based control files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavek::swtpm {

std::vector<std::string_view> split_words(std::string_view line);
std::vector<std::string_view> split_lines(std::string_view text);

// Decimal or 0x-prefixed hexadecimal, the whole word, within 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view word);

std::string hex32(std::uint32_t v);

}  // namespace tavek::swtpm
