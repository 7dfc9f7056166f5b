// SPDX-License-Identifier: Apache-2.0
#pragma once
// How many handles precede the authorization area of a TPM 2.0 command, so
// that the tracking layer can find the sessions a command names.
#include <cstdint>
#include <optional>

namespace tavek {

// None for a code that is not a TPM 2.0 command.
std::optional<unsigned> command_handle_count(std::uint32_t code) noexcept;

}  // namespace tavek
