// SPDX-License-Identifier: Apache-2.0
#pragma once
// The floor of the stack: each operation of the plug-in written as the bare
// sequence of ESAPI calls it makes, with the same sessions, the same
// templates and the same result bytes, but with nothing of the plug-in's own
// structure (no handle record, no error texts, no wiping, no checks of the
// TPM's outputs). A failure aborts the benchmark.
#include <cstddef>
#include <cstdint>
#include <span>

namespace bench {

// A result from the C heap, released with std::free, like the plug-in's.
struct Output {
    std::uint8_t* ptr = nullptr;
    std::size_t len = 0;
};

Output baseline_seal(std::span<const std::uint8_t> secret);
Output baseline_unseal(std::span<const std::uint8_t> blob);
Output baseline_signer_create();
Output baseline_signer_public(std::span<const std::uint8_t> blob);
Output baseline_signer_sign(std::span<const std::uint8_t> blob, std::span<const std::uint8_t> message);
Output baseline_ak_create();
Output baseline_quote(std::span<const std::uint8_t> blob, std::span<const std::uint8_t> nonce);
Output baseline_ek_certificate();
int baseline_available();

}  // namespace bench
