// SPDX-License-Identifier: Apache-2.0
#include "control_text.hpp"

#include "tpm_commands.hpp"

#include <cstdint>
#include <cstdio>

namespace tavek::swtpm {

// The words are views into `line`, so they last only as long as the text behind it. Carriage
// returns separate words too, which keeps a line ending in "\r\n" from leaving "\r" on its last
// word. A blank line gives an empty vector.
std::vector<std::string_view> split_words(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) {
            ++i;
        }
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
            ++i;
        }
        // Trailing blanks end the scan with start at the end of the line; without this test "a "
        // would yield an extra empty word.
        if (i > start) {
            words.push_back(line.substr(start, i - start));
        }
    }
    return words;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    // Testing for remaining text drops the empty piece after a final newline: "a\nb\n" gives two
    // lines, while "a\n\nb" keeps its empty middle one.
    while (!text.empty()) {
        size_t nl = text.find('\n');
        lines.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) {
            break;
        }
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::vector<std::string_view> split_on(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    // Only a missing separator ends this loop, so "" gives one empty part and "a," gives "a" and
    // "".
    while (true) {
        size_t at = text.find(sep);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(at + 1);
    }
}

std::optional<std::uint64_t> parse_number(std::string_view word) {
    unsigned base = 10;
    // A bare "0x" is too short for this branch and is refused below for its leading zero; a lone
    // "0" passes.
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
        base = 16;
        word.remove_prefix(2);
        if (word.size() > 16) {
            return std::nullopt;
        }
    } else if (word.empty() || (word.size() > 1 && word[0] == '0')) {
        return std::nullopt;
    }
    std::uint64_t v = 0;
    for (char c : word) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        // Checks for overflow before multiplying. For 18446744073709551615 the last step has v =
        // 1844674407370955161 and digit 5, exactly the limit; a final 6 lowers the limit by one
        // and is refused.
        if (v > (UINT64_MAX - digit) / base) {
            return std::nullopt;
        }
        v = v * base + digit;
    }
    return v;
}

std::expected<std::uint64_t, std::string> parse_number(std::string_view word, std::string_view what, std::uint64_t min,
                                                       std::uint64_t max) {
    auto n = parse_number(word);
    if (!n) {
        return std::unexpected(std::string(what) + ": '" + std::string(word) +
                               "' is not a number (decimal, or 0x and hexadecimal digits)");
    }
    if (*n < min || *n > max) {
        return std::unexpected(std::string(what) + ": " + std::string(word) + " is out of range (" +
                               std::to_string(min) + " to " + std::to_string(max) + ")");
    }
    return *n;
}

std::string hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

std::optional<std::uint32_t> parse_command_code(std::string_view word) {
    if (const CommandInfo* info = find_command_by_name(word)) {
        return info->code;
    }
    auto n = parse_number(word);
    // The range test must come before the cast, which would otherwise cut 0x10000017b down to
    // 0x17b and look up the wrong command.
    if (!n || *n > 0xffffffffu || !find_command(static_cast<std::uint32_t>(*n))) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*n);
}

}  // namespace tavek::swtpm
