#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavek::host {

// Lower-case hex of `bytes`, two digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Parses an even number of hex digits (either case, an optional leading
// "0x"); nullopt on any other character or an odd count. "" is zero bytes.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text);

}  // namespace tavek::host
