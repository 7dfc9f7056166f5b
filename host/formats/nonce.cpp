// SPDX-License-Identifier: Apache-2.0
#include "nonce.hpp"

#include "failure.hpp"
#include "hex.hpp"
#include "quote_check.hpp"

namespace tavek::host {

// Decodes the --nonce text and enforces the size limit; both faults go to exit_with_usage_error,
// which must not return, since *nonce is read afterwards. Empty text passes as an empty nonce.
std::vector<std::uint8_t> parse_nonce(const std::string& text) {
    const auto nonce = parse_hex(text);
    if (!nonce) {
        exit_with_usage_error("--nonce: " + nonce.error());
    }
    if (nonce->size() > max_nonce_size) {
        exit_with_usage_error("the nonce is " + std::to_string(nonce->size()) + " bytes, at most " +
                              std::to_string(max_nonce_size));
    }
    return *nonce;
}

}  // namespace tavek::host
