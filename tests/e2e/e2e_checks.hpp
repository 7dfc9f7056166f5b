// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the harness saw of the TPM device, and the checks several families
// of end-to-end tests make. Outside the harness (a kernel TPM) the readers
// see nothing, and the checks keep to what the call itself shows.
#include <gtest/gtest.h>
#include <tss2/tss2_tpm2_types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "client/tavek_swtpm_client.hpp"
#include "support/plugin_calls.hpp"

namespace tavek::testing {

// Opens (refused ones too) and commands of both device nodes so far; all
// zero outside the harness.
struct DeviceActivity {
    std::uint64_t opens = 0;
    std::uint64_t commands = 0;
    bool operator==(const DeviceActivity&) const = default;
};
void PrintTo(const DeviceActivity& activity, std::ostream* out);
DeviceActivity device_activity();

// The response code the client received for the last command named `name`
// in /dev/tpmrm0's wire log; empty outside the harness or if none was sent.
std::optional<std::uint32_t> last_response_code(const std::string& name);

std::vector<std::string> names_of(const std::vector<swtpm::WireRecord>& records);
// The records named `name` in `records`, in order.
std::vector<const swtpm::WireRecord*> all_named(const std::vector<swtpm::WireRecord>& records, const std::string& name);

// What the session of an authorized command looks like on the wire.
struct SessionExpectation {
    std::uint8_t attributes;  // as sent, after ESAPI's adjustments
    std::uint32_t tpm_key;    // of its StartAuthSession; TPM_RH_NULL: unsalted
};
// Every command with an authorization area carries exactly one session: the
// one the StartAuthSession right before it returned (unbound, tpmKey as
// `expected(name)` says), with the attributes `expected(name)` says, flushed
// by the FlushContext right after it. Returns how many commands carried one.
std::size_t expect_session_per_command(const std::vector<swtpm::WireRecord>& records,
                                       const std::function<SessionExpectation(const std::string& name)>& expected);

// Expects that the TPM holds no transient object and no session right now;
// true if so. The fixture checks this after every test; loops that make
// several calls in one test check it after each.
bool expect_tpm_empty();

// Handles the TPM gave out in `records` (a wire log, in order) that no
// later TPM2_FlushContext the TPM carried out flushed. /dev/tpmrm0 flushes
// what a closed file left, as the kernel does, so on that node an empty
// TPM alone does not show that the calls flushed what they made. With
// `node_flushes_at_close` (/dev/tpmrm0) a TPM2_FlushContext that went out
// settles its handle whatever its answer: a call never sends a second one,
// and the node flushes at close what the TPM still holds.
std::vector<std::uint32_t> handles_never_flushed(const std::vector<swtpm::WireRecord>& records,
                                                 bool node_flushes_at_close);

// True if `text` starts with `label` and has a cause after it.
::testing::AssertionResult has_label_and_cause(const std::string& text, const std::string& label);

// A call the TPM refused: -1, no result, and an error of `label` and a
// cause. Where the wire log shows the last answer to `command`, that answer
// is a failure and the cause is its text.
void expect_tpm_refusal(const Call& call, const std::string& label, const std::string& command);

// The public area of a P-256 key for ECDSA with SHA-256 as the TPM made it:
// a SHA-256 name, no policy, no symmetric scheme or KDF, exactly
// `attributes`, and the TPM's point (two full coordinates, not the
// template's empty ones).
void expect_p256_signing_key(const TPMT_PUBLIC& area, TPMA_OBJECT attributes);

// One of the exported functions with its result slots given as `out` and
// `out_len`; the caller passes them on or replaces one with a null pointer.
using RawCall = std::function<std::int32_t(std::uint8_t** out, std::size_t* out_len)>;
// An argument check: the call returns -1 without an event, leaves both
// result slots as the caller set them, and neither opens the TPM nor sends
// it a command.
void expect_silent_refusal(const RawCall& call);

}  // namespace tavek::testing
