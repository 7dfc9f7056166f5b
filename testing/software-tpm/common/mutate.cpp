// SPDX-License-Identifier: Apache-2.0
#include "mutate.hpp"

#include "tpm_commands.hpp"
#include "wire.hpp"

#include <array>

namespace tavek::swtpm {
namespace {

// splitmix64: tiny, and the same sequence on every platform and library.
class Rng {
public:
    // Any seed works, 0 included, because next() advances the state before it mixes it.
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        // The unsigned addition wraps modulo 2^64 by definition, and the odd step makes the state
        // pass through every 64-bit value before it repeats. The lines below scramble a copy, so
        // the state itself stays a plain counter.
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15u);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        return z ^ (z >> 31);
    }
    // Uniform enough in [0, n) for n > 0.
    size_t below(size_t n) { return static_cast<size_t>(next() % n); }
    // Keeps the low 8 bits of a full draw, so each byte costs one step of the sequence.
    std::uint8_t byte() { return static_cast<std::uint8_t>(next()); }

private:
    std::uint64_t state_;
};

// The order must match the enumerators of Mutation: mutation_name() indexes this array with the
// enum value and mutation_from_name() casts an index back. Note the hyphen in "size-lie", where
// the enumerator has an underscore.
constexpr std::array mutation_names = {"truncate", "extend", "flip", "size-lie", "garbage", "any"};

// Writes big-endian, as TPM fields are: the first byte gets the shift of 24, the last a shift of
// 0, so 13 becomes 00 00 00 0d. It overwrites in place and does not grow the vector, so at + 4
// must not exceed b.size().
void put_u32(std::vector<std::uint8_t>& b, size_t at, std::uint32_t v) {
    for (size_t i = 0; i < 4; ++i) {
        b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    }
}
void put_u16(std::vector<std::uint8_t>& b, size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}

// The size field sits at offset 2, behind the two-byte tag, and counts the header too: a 10-byte
// response extended by 3 bytes gets 13. A buffer too short to hold a header is left as it is.
void set_header_size(std::vector<std::uint8_t>& b) {
    if (b.size() >= tpm_header_size) {
        put_u32(b, 2, static_cast<std::uint32_t>(b.size()));
    }
}

// A value near, or far from, the true one.
std::uint32_t lie_about(std::uint32_t truth, std::uint32_t max, Rng& rng) {
    // For a truth of 12, case 0 gives 13 to 1012 and case 1 gives 0 to 11. Case 1 needs its own
    // answer for a truth of 0, since below(0) would divide by zero.
    switch (rng.below(4)) {
        case 0: return truth + 1 + static_cast<std::uint32_t>(rng.below(1000));
        case 1: return truth > 0 ? truth - 1 - static_cast<std::uint32_t>(rng.below(truth)) : 1;
        case 2: return 0;
        default: return max;
    }
}

void size_lie(std::vector<std::uint8_t>& b, std::uint32_t command_code, Rng& rng) {
    if (b.size() < tpm_header_size) {
        return;
    }
    // Candidate fields: header size; parameterSize (sessions tag); the
    // first parameter's TPM2B size.
    struct Field {
        size_t at;
        bool wide;
        std::uint32_t truth;
    };
    std::vector<Field> fields = {{2, true, static_cast<std::uint32_t>(b.size())}};
    const CommandInfo* info = find_command(command_code);
    size_t params = tpm_header_size + (info && info->response_handle ? 4 : 0);
    // An answer shorter than its handle (an error's bare header) has
    // only the header's size to lie about.
    if (params + 2 <= b.size()) {
        Reader r(b);
        r.skip(params);
        if (b[0] == 0x80 && b[1] == 0x02 && params + 4 <= b.size()) {
            if (auto ps = r.u32()) {
                fields.push_back({params, true, *ps});
                params += 4;
            }
        }
        if (params + 2 <= b.size()) {
            if (auto first = r.u16()) {
                fields.push_back({params, false, *first});
            }
        }
    }
    const Field& f = fields[rng.below(fields.size())];
    if (f.wide) {
        put_u32(b, f.at, lie_about(f.truth, 0xffffffffu, rng));
    } else {
        put_u16(b, f.at, static_cast<std::uint16_t>(lie_about(f.truth, 0xffffu, rng)));
    }
}

}  // namespace

std::string_view mutation_name(Mutation m) { return mutation_names[static_cast<size_t>(m)]; }

// The match is exact, so "size_lie" with an underscore gives nullopt. "any" is accepted like the
// other names.
std::optional<Mutation> mutation_from_name(std::string_view name) {
    for (size_t i = 0; i < mutation_names.size(); ++i) {
        if (name == mutation_names[i]) {
            return static_cast<Mutation>(i);
        }
    }
    return std::nullopt;
}

Mutated mutate_response(std::span<const std::uint8_t> response, std::uint32_t command_code, std::uint64_t seed,
                        Mutation kind) {
    // The generator is local and starts afresh from the seed, which is what makes the result
    // repeatable. Adding, dropping or reordering a draw below changes what existing seeds produce.
    Rng rng(seed);
    if (kind == Mutation::any) {
        // The 5 is the number of enumerators before `any`, so `any` cannot be drawn; a new kind
        // has to be counted here. This draw uses up one step, so `any` that lands on flip damages
        // other bits than flip asked for directly with the same seed.
        kind = static_cast<Mutation>(rng.below(5));
    }
    std::vector<std::uint8_t> b(response.begin(), response.end());
    switch (kind) {
        // below(size) is at most size - 1, so the result is shorter than the input. The header
        // size is not adjusted and still states the old length, if the cut leaves it in place.
        case Mutation::truncate: b.resize(b.empty() ? 0 : rng.below(b.size())); break;
        case Mutation::extend: {
            size_t extra = 1 + rng.below(64);
            for (size_t i = 0; i < extra; ++i) {
                b.push_back(rng.byte());
            }
            set_header_size(b);
            break;
        }
        case Mutation::flip: {
            if (b.empty()) {
                break;
            }
            // With a body present the header stays intact, so the damage reaches the code that
            // parses parameters. A response of 10 bytes or fewer has no body, and its header bits
            // are flipped instead.
            size_t from = b.size() > tpm_header_size ? tpm_header_size : 0;
            size_t flips = 1 + rng.below(8);
            for (size_t i = 0; i < flips; ++i) {
                // The right side of a compound assignment is evaluated first, so the bit is drawn
                // before the byte position. Splitting this into two statements in the other order
                // would change the result for each seed. Two hits on the same bit cancel out.
                b[from + rng.below(b.size() - from)] ^= static_cast<std::uint8_t>(1u << rng.below(8));
            }
            break;
        }
        case Mutation::size_lie: size_lie(b, command_code, rng); break;
        case Mutation::garbage: {
            // The tag is kept from the real response so that the client still finds the one it
            // expects; without two bytes to copy, 0x8001 (no sessions) is used. The four size
            // bytes stay zero until set_header_size() fills them in.
            std::vector<std::uint8_t> g = {b.size() >= 2 ? b[0] : std::uint8_t{0x80},
                                           b.size() >= 2 ? b[1] : std::uint8_t{0x01},
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0};  // response code 0: success
            // Gives 0 to 1024 random bytes, hence a response of 10 to 1034 bytes.
            size_t body = rng.below(1025);
            for (size_t i = 0; i < body; ++i) {
                g.push_back(rng.byte());
            }
            b = std::move(g);
            set_header_size(b);
            break;
        }
        case Mutation::any: break;
    }
    // By now kind holds the resolved kind, so a caller that asked for `any` learns which damage
    // was done.
    return {std::move(b), kind};
}

std::optional<Mutated> spread_damage(std::span<const std::uint8_t> response, std::uint32_t command_code,
                                     std::uint64_t seed, unsigned percent) {
    Rng rng(seed);
    if (response.empty() || rng.below(100) >= percent) {
        return std::nullopt;
    }
    switch (rng.below(3)) {
        case 0: break;
        case 1: return mutate_response(response, command_code, rng.next(), Mutation::truncate);
        default: return mutate_response(response, command_code, rng.next(), Mutation::size_lie);
    }
    std::vector<std::uint8_t> b(response.begin(), response.end());
    const CommandInfo* info = find_command(command_code);
    const bool has_handle = info != nullptr && info->response_handle && b.size() >= tpm_header_size + 4;
    const size_t flips = 1 + rng.below(4);
    for (size_t i = 0; i < flips; ++i) {
        if (has_handle && rng.below(2) == 0) {
            b[tpm_header_size + 3] ^= static_cast<std::uint8_t>(1u << rng.below(2));  // a neighbour's number
        } else {
            b[rng.below(b.size())] ^= static_cast<std::uint8_t>(1u << rng.below(8));
        }
    }
    return Mutated{std::move(b), Mutation::flip};
}

}  // namespace tavek::swtpm
