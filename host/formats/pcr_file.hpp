// SPDX-License-Identifier: Apache-2.0
#pragma once
// Expected PCR values for checking a quote, read from text. Each value is
// one line: an optional PCR index (followed by ':' or '=' or blanks) and 64
// hex digits, with or without "0x". Lines without a value, such as the
// "sha256:" heading of tpm2_pcrread's output, are skipped, so that output
// can be used as it is. Without indices the values count up from PCR 0.
// Indices above 7 are ignored; PCRs 0 to 7 must each appear exactly once.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tavek::host {

// The eight 32-byte values of PCRs 0 to 7, or a one-line reason.
std::expected<std::vector<std::vector<std::uint8_t>>, std::string> parse_pcr_values(std::string_view text);

}  // namespace tavek::host
