// SPDX-License-Identifier: Apache-2.0
#pragma once
// Splits a quote result into its four fields. The result is four
// length-prefixed fields (32-bit little-endian length, then the bytes):
// the marshalled TPMS_ATTEST, the 64-byte signature r || s over it, the
// one-byte PCR mask and the attestation key's 65-byte SEC1 point.
//
// Pure and bounds-checked: it reads nothing outside `bytes`, allocates
// nothing, and the spans it returns point into `bytes`.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <tss2/tss2_tpm2_types.h>

namespace tavek::host {

struct QuoteFields {
    std::span<const std::uint8_t> attest;      // marshalled TPMS_ATTEST
    std::span<const std::uint8_t> signature;   // 64 bytes, r || s
    std::uint8_t pcr_mask = 0;                 // bit k stands for PCR k
    std::span<const std::uint8_t> public_key;  // 65 bytes, 0x04 || X || Y
};

inline constexpr std::size_t quote_signature_size = 64;
inline constexpr std::size_t quote_public_key_size = 65;

// Returns the fields, or a one-line reason why `bytes` is not a quote result.
std::expected<QuoteFields, std::string> parse_quote(std::span<const std::uint8_t> bytes);

// Tss2_MU_TPMS_ATTEST_Unmarshal of the attestation field, with the magic
// decoded as it stands (out.magic) for the caller to judge. Newer tpm2-tss
// releases (4.1.3 among them) refuse a wrong magic inside the decoder and
// 3.2.1 does not; this gives one answer on both. Works on a copy, so unlike
// parse_quote it allocates.
TSS2_RC unmarshal_attest(std::span<const std::uint8_t> attest, std::size_t& offset, TPMS_ATTEST& out);

}  // namespace tavek::host
