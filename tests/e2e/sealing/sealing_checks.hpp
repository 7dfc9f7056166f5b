#pragma once
// Test-side helpers for the sealing calls: a sealed blob taken apart with
// tpm2-tss's unmarshalling, the two calls with raw pointers, and readers of
// the harness's wire log and node statistics.
#include <tss2/tss2_tpm2_types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/tavek_swtpm_client.h"
#include "support/plugin_calls.hpp"

namespace tavek::testing {

// An object blob taken apart: a 32-bit little-endian length L, L private
// bytes, then a TPMT_PUBLIC running to the end.
struct SealedParts {
    Bytes private_part;
    Bytes public_bytes;
    TPMT_PUBLIC public_area{};
    std::size_t public_consumed = 0;  // bytes Tss2_MU_TPMT_PUBLIC_Unmarshal read
};
// Empty if the length runs past the end or the public area does not unmarshal.
std::optional<SealedParts> split_sealed_blob(const Bytes& blob);

// The exported calls with the caller's own pointers, for the cases that a
// Bytes cannot express (a non-null pointer with length 0).
Call seal_raw(const std::uint8_t* data, std::size_t size);
Call unseal_raw(const std::uint8_t* blob, std::size_t size);

// Opens of both device nodes so far (harness only).
std::uint64_t device_opens();

// The wire log of /dev/tpmrm0 as TpmTest::commands() gives it, less the
// commands that the TPM answered with a warning that ESAPI answers by
// sending the same command again (TPM_RC_RETRY, TPM_RC_YIELDED,
// TPM_RC_TESTING): a fresh software TPM answers its first TPM2_Create with
// TPM_RC_RETRY, and the repeat is the command the call meant.
std::vector<swtpm::WireRecord> commands_without_retries();
std::vector<std::string> names_of(const std::vector<swtpm::WireRecord>& records);

// The records named `name` in `records`, in order.
std::vector<const swtpm::WireRecord*> all_named(const std::vector<swtpm::WireRecord>& records,
                                                const std::string& name);
// The pointers would outlive a temporary log.
std::vector<const swtpm::WireRecord*> all_named(std::vector<swtpm::WireRecord>&& records,
                                                const std::string& name) = delete;

// Asserts that the TPM holds no transient object and no session right now,
// for loops that make several calls inside one test.
void expect_tpm_empty();

}  // namespace tavek::testing
