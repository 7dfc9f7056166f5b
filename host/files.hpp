#pragma once
// Whole-file reads and writes; the path "-" stands for standard input or
// output. Failures throw Failure with a one-line message naming the path.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tavek::host {

std::vector<std::uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, std::span<const std::uint8_t> bytes);
void write_file(const std::string& path, const std::string& text);

}  // namespace tavek::host
