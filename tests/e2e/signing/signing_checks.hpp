#pragma once
// Test-side helpers for the signing-key calls: raw-pointer variants of the
// calls, the parts of a signer blob read with tpm2-tss's unmarshalling, and
// what the harness saw of the TPM device (opens, commands, response codes).
#include <gtest/gtest.h>
#include <tss2/tss2_tpm2_types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "support/plugin_calls.hpp"

namespace tavek::testing {

// The exported calls with raw pointers, for what Bytes cannot express: a
// non-null blob of length 0, a null message with or without a length.
Call signer_public_raw(const std::uint8_t* blob, std::size_t blob_len);
Call signer_sign_raw(const std::uint8_t* blob, std::size_t blob_len, const std::uint8_t* msg, std::size_t msg_len);

// An object blob taken apart: a 32-bit little-endian length L, L private
// bytes, a marshalled TPMT_PUBLIC. `public_consumed` is how many bytes the
// unmarshalling took.
struct SignerBlobParts {
    std::uint32_t private_length = 0;
    Bytes private_part;
    Bytes public_bytes;
    std::size_t public_consumed = 0;
    TPMT_PUBLIC public_area{};
};
// Empty if the blob is too short for its length field or its public part
// does not unmarshal.
std::optional<SignerBlobParts> split_signer_blob(const Bytes& blob);

// 0x04 || x || y of an ECC public area, coordinates as stored.
Bytes sec1_point(const TPMT_PUBLIC& area);

// A message of `size` bytes with a pattern that is not periodic in small
// powers of two, so a misplaced or dropped chunk changes the digest.
Bytes message_of_size(std::size_t size);

// What the harness's two device nodes have seen so far; all zero outside it.
struct DeviceActivity {
    std::uint64_t opens = 0;
    std::uint64_t commands = 0;
    bool operator==(const DeviceActivity&) const = default;
};
DeviceActivity device_activity();

// The response code the client received for the last command named `name`
// in /dev/tpmrm0's wire log; empty outside the harness or if none was sent.
std::optional<std::uint32_t> last_response_code(const std::string& name);

// True if `text` starts with `label` and has a cause after it.
::testing::AssertionResult has_label_and_cause(const std::string& text, const std::string& label);

}  // namespace tavek::testing
