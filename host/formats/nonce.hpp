// SPDX-License-Identifier: Apache-2.0
#pragma once
// The nonce of a quote as the commands take it: hex on the command line, 0
// to max_nonce_size bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavek::host {

// Used by quote when --nonce is not given.
inline constexpr std::size_t default_nonce_size = 32;

// A quote over no nonce is the same for every verifier who asks, so an old
// one can be handed out again as new.
inline constexpr const char* empty_nonce_warning =
    "warning: the nonce is empty, so this quote proves no freshness: an earlier quote can be replayed as it";

// The bytes of --nonce HEX; a usage error when it is not hex or too long.
std::vector<std::uint8_t> parse_nonce(const std::string& text);

}  // namespace tavek::host
