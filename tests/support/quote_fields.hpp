// SPDX-License-Identifier: Apache-2.0
#pragma once
// The result of tavek_tpm_quote read on the test side: fields of a 32-bit
// little-endian length and that many bytes.
#include <optional>
#include <vector>

#include "support/plugin_calls.hpp"

namespace tavek::testing {

// Splits `bytes` into its length-prefixed fields. Empty if a length runs
// past the end or bytes are left over that cannot hold a length.
std::optional<std::vector<Bytes>> length_prefixed_fields(const Bytes& bytes);

}  // namespace tavek::testing
