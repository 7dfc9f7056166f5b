// SPDX-License-Identifier: Apache-2.0
#pragma once
// Whole-file reads and writes; the path "-" stands for standard input or
// output. Failures throw Failure with a one-line message naming the path.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "secret_bytes.hpp"

namespace tavek::host {

std::vector<std::uint8_t> read_file(const std::string& path);
// For a secret: every copy made while reading is wiped.
SecretBytes read_secret_file(const std::string& path);
void write_file(const std::string& path, std::span<const std::uint8_t> bytes);
// For a secret: a new or existing file ends up with mode 0600 (owner only)
// before any byte is written to it.
void write_secret_file(const std::string& path, std::span<const std::uint8_t> bytes);
void write_file(const std::string& path, const std::string& text);

}  // namespace tavek::host
