// SPDX-License-Identifier: Apache-2.0
// Spread damage: any of the TPM's answers damaged by chance, armed by the
// control file `spread`.
#pragma once

#include "mutate.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavek::swtpm {

// Armed spread damage: "damage any answer, with a chance of PERCENT in 100,
// from SEED" (mutate.hpp, spread_damage).
class SpreadTable {
public:
    // "arm PERCENT SEED" or "clear".
    bool apply(std::string_view line, std::string& error);

    // Damages a TPM answer if the draw for it says so. The n-th answer seen
    // since arming (n from 0) draws with seed + n, damaged or not.
    std::optional<Mutated> on_response(std::uint32_t command_code, std::span<const std::uint8_t> response);

    std::string text() const;

private:
    std::optional<unsigned> percent_;
    std::uint64_t seed_ = 0;
    std::uint64_t answers_ = 0;
    std::uint64_t damaged_ = 0;
};

class StageModule;
std::unique_ptr<StageModule> spread_module();

}  // namespace tavek::swtpm
