// SPDX-License-Identifier: Apache-2.0
// The hostile TPM: deterministic damage to a response, chosen by a seed.
// Used by the daemon on the wire and callable directly by tests (through
// the client library) to see exactly what a seed does to a response.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tavek::swtpm {

enum class Mutation {
    truncate,  // cut to a shorter length, possibly inside the header
    extend,    // random bytes appended, header size grown to match
    flip,      // a few bits flipped after the header
    size_lie,  // a size field (header, parameterSize, first TPM2B) that lies
    garbage,   // a success header followed by random bytes
    any,       // one of the above, chosen by the seed
};

std::string_view mutation_name(Mutation m);
std::optional<Mutation> mutation_from_name(std::string_view name);

struct Mutated {
    std::vector<std::uint8_t> bytes;
    Mutation applied;  // never `any`
};

// The same (response, command code, seed, kind) always gives the same bytes.
// The command code says whether the response carries a handle, so that the
// parameter area can be found.
Mutated mutate_response(std::span<const std::uint8_t> response, std::uint32_t command_code, std::uint64_t seed,
                        Mutation kind);

// Damage spread over whole answers, as a TPM or a bus that fails now and
// then: with a chance of `percent` in 100 the answer is damaged, with
// bits flipped anywhere in it (the header included, and half the time the
// low bits of the handle that the answers of TPM2_CreatePrimary, TPM2_Load
// and the like start with, so that it names a neighbour), truncated, or
// with a size field that lies. Nullopt: the answer is left alone. The same
// (response, command code, seed, percent) always gives the same result.
std::optional<Mutated> spread_damage(std::span<const std::uint8_t> response, std::uint32_t command_code,
                                     std::uint64_t seed, unsigned percent);

}  // namespace tavek::swtpm
