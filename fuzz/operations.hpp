// SPDX-License-Identifier: Apache-2.0
#pragma once
// The plug-in's exported operations as the operation fuzzer drives them,
// the shape each result must have, and a fixed source of randomness: with
// the same random bytes the stack sends the same nonces and ephemeral
// keys, so a transcript recorded from a TPM replays through HMAC checks
// and parameter decryption.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavek::fuzz {

struct Operation {
    const char* name;
    // The operation that makes the blob this one takes, or nullptr.
    const char* blob_from;
    std::int32_t (*call)(std::span<const std::uint8_t> blob, std::uint8_t** out, std::size_t* out_len);
    // The documented shape of a result returned with status 0.
    bool (*well_shaped)(std::span<const std::uint8_t> result);
};

std::span<const Operation> operations();

// From now on, and until the next call, the same sequence of random bytes.
void restart_randomness();

// A fuzz input: the operation's index, a blob for it, and the transcript.
struct Input {
    std::uint8_t operation = 0;
    std::vector<std::uint8_t> blob;
    std::span<const std::uint8_t> transcript;
};
Input parse_input(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> make_input(std::uint8_t operation, std::span<const std::uint8_t> blob);

}  // namespace tavek::fuzz
