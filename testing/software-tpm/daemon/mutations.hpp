// SPDX-License-Identifier: Apache-2.0
// Armed mutations: "damage every (or the next COUNT) response to CC, from SEED".
#pragma once

#include "mutate.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavek::swtpm {

class MutationTable {
public:
    // "arm CC SEED KIND [COUNT]" (COUNT 0 or absent: every response) or "clear".
    bool apply(std::string_view line, std::string& error);

    // Mutates a TPM response to a command with this code if a mutation is
    // armed for it (the earliest armed one). The n-th response it damages
    // uses seed + n, so a run is reproducible from its seed.
    std::optional<Mutated> on_response(std::uint32_t command_code, std::span<const std::uint8_t> response);

    std::string text() const;

private:
    struct Entry {
        std::uint32_t command_code{};
        std::uint64_t seed{};
        Mutation kind{};
        std::uint64_t count{};
        std::uint64_t applied = 0;
    };
    std::vector<Entry> armed_;
};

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

}  // namespace tavek::swtpm
