// SPDX-License-Identifier: Apache-2.0
#include "pcr_file.hpp"

#include <array>
#include <cctype>
#include <optional>

#include "hex.hpp"

namespace tavek::host {
namespace {

// Reads PCR values line by line into one slot per quoted PCR, then returns them in index order
// whatever order the lines had. Each line is split at its last separator into a value, decoded by
// parse_hex, and an optional index; a running counter supplies the index where a line has none.
// Empty slots are noticed only once the whole text is read, while a bad line stops the parse at
// once with its line number.
constexpr int quoted_pcr_count = 8;

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) {
        s.remove_prefix(1);
    }
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
        s.remove_suffix(1);
    }
    return s;
}

// The limit of three digits keeps std::stoi at 999 or less, so it cannot throw for range.
bool all_digits(std::string_view s) {
    if (s.empty() || s.size() > 3) {
        return false;
    }
    for (const char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::expected<std::vector<std::vector<std::uint8_t>>, std::string> parse_pcr_values(std::string_view text) {
    std::array<std::optional<std::vector<std::uint8_t>>, quoted_pcr_count> values;
    int next_index = 0;
    int line_number = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        // With no newline left, end is npos and substr takes the rest. trim also drops the
        // carriage return of a CRLF line.
        std::string_view line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        ++line_number;
        const std::string where = "line " + std::to_string(line_number) + ": ";

        // The value is the last token; what comes before it, if anything, is the index.
        const auto split = line.find_last_of(" \t:=");
        const std::string_view value_text = split == std::string_view::npos ? line : line.substr(split + 1);
        std::string_view index_text =
            split == std::string_view::npos ? std::string_view{} : trim(line.substr(0, split));
        // For "0 : 0xAB..." the split falls on the last blank and leaves "0 :"; this loop reduces
        // it to "0".
        while (!index_text.empty() && (index_text.back() == ':' || index_text.back() == '=')) {
            index_text = trim(index_text.substr(0, index_text.size() - 1));
        }
        if (value_text.empty() || value_text.ends_with(':')) {
            continue;  // blank or a heading
        }
        const auto value = parse_hex(value_text);
        if (!value) {
            if (index_text.empty() && line.ends_with(':')) {
                continue;
            }
            return std::unexpected(where + "not a hex PCR value");
        }
        if (value->size() != 32) {
            return std::unexpected(where + "a SHA-256 PCR value is 32 bytes, this is " + std::to_string(value->size()));
        }
        int index = next_index;
        if (!index_text.empty()) {
            if (!all_digits(index_text)) {
                return std::unexpected(where + "not a PCR index");
            }
            index = std::stoi(std::string(index_text));
        }
        // Counting resumes after an explicit index, so a bare value following "3:" is PCR 4.
        // Ignored indices move the counter too.
        next_index = index + 1;
        // Must come before values is indexed, which has only 8 slots. Repeats of a higher index
        // therefore raise no error, though their values still had to be 32 bytes of hex.
        if (index >= quoted_pcr_count) {
            continue;
        }
        if (values[static_cast<std::size_t>(index)]) {
            return std::unexpected(where + "PCR " + std::to_string(index) + " given twice");
        }
        values[static_cast<std::size_t>(index)] = *value;
    }
    std::vector<std::vector<std::uint8_t>> result;
    for (int i = 0; i < quoted_pcr_count; ++i) {
        if (!values[static_cast<std::size_t>(i)]) {
            return std::unexpected("no value for PCR " + std::to_string(i));
        }
        result.push_back(*values[static_cast<std::size_t>(i)]);
    }
    return result;
}

}  // namespace tavek::host
