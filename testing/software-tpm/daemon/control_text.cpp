// SPDX-License-Identifier: Apache-2.0
#include "control_text.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tavek::swtpm {

// Splits control text into lines and words and converts numbers to and from text. The splitters
// return views into the caller's buffer, so that buffer must outlive them, and they copy nothing.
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
        if (i > start) {
            words.push_back(line.substr(start, i - start));
        }
    }
    return words;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        // Without a newline nl is npos and substr takes the rest. "a\n\nb" gives "a", "" and "b",
        // while "a\n" gives just "a".
        lines.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) {
            break;
        }
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::optional<std::uint64_t> parse_number(std::string_view word) {
    // strtoull would accept a sign and turn "-1" into the largest 64-bit value.
    if (word.empty() || word.size() > 24 || word[0] == '-' || word[0] == '+') {
        return std::nullopt;
    }
    // strtoull needs a terminating zero, which a view does not promise.
    std::string s(word);
    char* end = nullptr;
    // strtoull sets errno on overflow but never resets it.
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (errno != 0 || end != s.c_str() + s.size()) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(v);
}

std::string hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

}  // namespace tavek::swtpm
