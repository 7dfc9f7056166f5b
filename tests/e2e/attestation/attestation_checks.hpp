#pragma once
// Test-side readers for what the attestation calls hand out: the quote's
// length-prefixed fields, the parts of an object blob, the attestation
// structure. They use tpm2-tss's unmarshalling, not the plug-in's code.
#include <tss2/tss2_tpm2_types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/plugin_calls.hpp"

namespace tavek::testing {

// Splits `bytes` into fields of a 32-bit little-endian length and that many
// bytes. Empty if a length runs past the end.
std::optional<std::vector<Bytes>> length_prefixed_fields(const Bytes& bytes);

// An object blob taken apart: length L, L private bytes, a TPMT_PUBLIC.
struct BlobParts {
    Bytes private_part;
    Bytes public_bytes;
    TPMT_PUBLIC public_area{};
};
// Empty if the blob does not hold exactly these parts.
std::optional<BlobParts> split_blob(const Bytes& blob);

// 0x04 || x || y of an ECC public area (coordinates as the TPM gave them).
Bytes sec1_point(const TPMT_PUBLIC& area);

// Empty unless `bytes` unmarshals to a TPMS_ATTEST with nothing left over.
std::optional<TPMS_ATTEST> unmarshal_attest(const Bytes& bytes);

Bytes bytes_of(const TPM2B_DATA& data);
Bytes bytes_of(const TPM2B_DIGEST& digest);

// tavek_tpm_quote with raw pointers, for the pointer cases Bytes cannot
// express (a non-null pointer with length 0, a null pointer with a length).
Call quote_raw(const std::uint8_t* blob, std::size_t blob_len, const std::uint8_t* nonce, std::size_t nonce_len);

// Number of opens of the TPM device node so far (0 outside the harness), to
// show that a call refused its input without touching the TPM.
std::uint64_t device_opens();

// The response code of the last command named `name` in the wire log of the
// current test, if there was one.
std::optional<std::uint32_t> last_response_code(const std::string& name);

}  // namespace tavek::testing
