// SPDX-License-Identifier: Apache-2.0
// Armed mutations: "damage every (or the next COUNT) response to CC, from
// SEED" (the hostile TPM), armed by the control file `mutate`.
#pragma once

#include "mutate.hpp"

#include <cstdint>
#include <memory>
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

class StageModule;
std::unique_ptr<StageModule> mutation_module();

}  // namespace tavek::swtpm
