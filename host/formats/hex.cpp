// SPDX-License-Identifier: Apache-2.0
#include "hex.hpp"

#include <cctype>

namespace tavek::host {
namespace {

int digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// A character as the user typed it; bytes that would not print are shown
// as their code so the message stays one readable line.
std::string shown(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isprint(byte)) {
        return std::string("'") + c + "'";
    }
    static constexpr char digits[] = "0123456789abcdef";
    return std::string("byte 0x") + digits[byte >> 4] + digits[byte & 0x0f];
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0x0f]);
    }
    return text;
}

std::expected<std::vector<std::uint8_t>, std::string> parse_hex(std::string_view text) {
    std::size_t skipped = 0;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
        skipped = 2;
    }
    // A stray character is the likelier fault, and it also explains an odd
    // count, so it is looked for first.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (digit_value(text[i]) < 0) {
            return std::unexpected(shown(text[i]) + " at position " + std::to_string(skipped + i + 1) +
                                   " is not a hex digit");
        }
    }
    if (text.size() % 2 != 0) {
        return std::unexpected(std::to_string(text.size()) + " hex digits, an odd number (two digits make one byte)");
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(digit_value(text[i]) << 4 | digit_value(text[i + 1])));
    }
    return bytes;
}

}  // namespace tavek::host
