// SPDX-License-Identifier: Apache-2.0
#pragma once
// What a verifier checks in a quote result: the signature over the
// attestation structure under the attestation key the verifier trusts, and
// that the structure is a TPM-generated quote over the expected nonce and
// over PCRs 0 to 7 of the SHA-256 bank. No TPM is involved.
//
// The key in the quote's own fourth field is only a claim: anyone can sign
// a structure of their own making and put their key there. Trust comes from
// a key enrolled beforehand (tavek-tpm ak-public), so the key to check
// against is always the caller's.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "ec_keys.hpp"
#include "quote_parse.hpp"

namespace tavek::host {

struct QuoteFacts {
    std::vector<std::uint8_t> pcr_digest;  // SHA-256 over PCR 0..7
    std::uint64_t clock = 0;
    std::uint64_t firmware_version = 0;
};

inline constexpr std::size_t max_nonce_size = 64;

// Returns the facts, or the first check that failed as a one-line reason.
// `trusted_key` is the attestation key the quote must be signed by; the
// quote's key field must name that same key.
std::expected<QuoteFacts, std::string> check_quote(const QuoteFields& fields, std::span<const std::uint8_t> nonce,
                                                   EVP_PKEY* trusted_key);

// SHA-256 over the eight 32-byte PCR values, in order: what pcrDigest must
// equal for those values.
std::vector<std::uint8_t> expected_pcr_digest(std::span<const std::vector<std::uint8_t>> pcr_values);

}  // namespace tavek::host
