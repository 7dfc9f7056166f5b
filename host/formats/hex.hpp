// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavek::host {

// Lower-case hex of `bytes`, two digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Parses an even number of hex digits (either case, an optional leading
// "0x"). "" is zero bytes. Otherwise the reason names the fault: the first
// character that is not a hex digit and where it is, or an odd count.
std::expected<std::vector<std::uint8_t>, std::string> parse_hex(std::string_view text);

}  // namespace tavek::host
