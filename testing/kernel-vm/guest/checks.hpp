// SPDX-License-Identifier: Apache-2.0
#pragma once
// Checks shared by the guest programs: OpenSSL-side verification of what the
// plug-in returns, the provisioned material named by the TAVEK_TPM_*
// variables, and a handle census of the TPM through the raw device.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavek::vm {

using Bytes = std::vector<std::uint8_t>;
using PcrValues = std::array<std::array<std::uint8_t, 32>, 8>;

Bytes sha256(std::span<const std::uint8_t> bytes);

// True if `signature` (64 bytes r || s) is a valid ECDSA P-256 signature over
// SHA-256(message) under the 65-byte SEC1 point `point`.
bool verify_p256(std::span<const std::uint8_t> point, std::span<const std::uint8_t> message,
                 std::span<const std::uint8_t> signature);

// The four length-prefixed fields of a quote result.
struct Quote {
    Bytes attest, signature, mask, point;
};
std::optional<Quote> split_quote(std::span<const std::uint8_t> result);

// Everything a verifier checks of a quote: the fields' shapes, the signature
// over the attestation structure, the nonce as extraData, the PCR selection
// and, when `pcrs` is given, the digest of those PCR values. Returns the
// first problem found, or "" if there is none.
std::string check_quote(const Quote& quote, std::span<const std::uint8_t> nonce, const std::optional<PcrValues>& pcrs);

// Provisioned material. The file variants throw std::runtime_error with the
// path on a missing or malformed file; the env variants give nullopt when
// the variable is not set.
Bytes read_file(const std::string& path);
PcrValues read_pcr_file(const std::string& path);
std::optional<PcrValues> expected_pcrs();        // $TAVEK_TPM_PCRS
std::optional<Bytes> expected_ek_certificate();  // $TAVEK_TPM_EK_NV, else $TAVEK_TPM_EK_CERT

// Handles the TPM holds, asked with TPM2_GetCapability(TPM_CAP_HANDLES) over
// "device:/dev/tpm0" (below the kernel's resource manager, so it sees what
// the TPM itself holds). Throws std::runtime_error when the TPM cannot be
// asked.
struct Census {
    std::vector<std::uint32_t> transient, loaded_sessions, saved_sessions;
    bool empty() const { return transient.empty() && loaded_sessions.empty() && saved_sessions.empty(); }
    std::string text() const;
};
Census census(const char* tcti = "device:/dev/tpm0");

std::string hex(std::span<const std::uint8_t> bytes);

}  // namespace tavek::vm
