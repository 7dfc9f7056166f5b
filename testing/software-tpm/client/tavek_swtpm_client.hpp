// SPDX-License-Identifier: Apache-2.0
// Client side of the software-TPM harness, for tests: the wire logs, faults,
// handle census and provisioned material of testing/software-tpm/run.
//
// Every function throws std::runtime_error with a readable text when it
// cannot do its job. Wire-log, fault and mutation functions need the harness;
// a test checks harness_available() and skips those checks otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavek::swtpm {

// Inside `run`: TAVEK_SWTPM_CTL names the control directory.
bool harness_available();
// "both", "tpm0", "none", "tpmrm0-denied"; "" outside the harness.
std::string layout();

enum class Node { tpmrm0, tpm0 };
const char* node_name(Node node);

struct SessionRecord {
    std::uint32_t handle;
    std::uint8_t attributes;
};

// One command that passed a device node, as the daemon logged it.
struct WireRecord {
    std::uint64_t seq = 0;  // arrival order across both nodes
    std::uint32_t command_code = 0;
    std::string name;  // "NV_Read"
    std::uint32_t command_size = 0;
    std::vector<std::uint32_t> handles;
    std::vector<SessionRecord> sessions;   // authorization area, in order
    std::optional<std::uint16_t> nv_size;  // TPM2_NV_Read only
    std::optional<std::uint16_t> nv_offset;
    std::optional<std::uint32_t> flush_handle;  // TPM2_FlushContext only: the handle it flushed
    std::uint32_t response_code = 0;            // as the client received it; 0xffffffff if it had no header
    std::uint32_t response_size = 0;
    std::optional<std::uint32_t> response_handle;
    std::uint64_t arrived_ns = 0;  // CLOCK_MONOTONIC
    std::uint64_t ready_ns = 0;
    std::string fault;  // "", "instead", "after"
    // "after" faults and mutations: what the TPM itself answered.
    std::optional<std::uint32_t> tpm_response_code;
    std::optional<std::uint32_t> tpm_response_handle;
    std::string mutation;  // "truncate", "extend", ... if the response was mutated, else ""
    // TPM2_GetCapability: capability, property and count asked for.
    std::optional<std::uint32_t> capability, property, property_count;
    std::string profile;  // "warn" or "nv-buffer" when a hardware profile answered instead of the TPM
    // tpmrm0: the handle space of the file the command came from, and the
    // commands the resource manager sent to the TPM around it.
    std::optional<std::uint64_t> space;
    struct Swap {
        std::string name;  // "ContextLoad", "ContextSave", "FlushContext"
        std::uint32_t handle;
    };
    std::vector<Swap> swaps;
    unsigned retries = 0;  // times the command was sent again after TPM_RC_RETRY
    // Commands on the wire to the TPM for this one: itself, sent again, and the swaps.
    std::size_t wire_commands() const { return 1 + retries + swaps.size(); }
};

std::vector<WireRecord> wire_log(Node node);
void clear_wire_log(Node node);
void clear_wire_logs();

struct NodeStats {
    std::uint64_t opens = 0;
    std::uint64_t denied_opens = 0;
    std::uint64_t waiting = 0;  // opens parked until the current holder closes
    std::uint64_t commands = 0;
    std::uint64_t busy_opens = 0;  // opens refused with EBUSY while the node was open
    std::uint64_t open = 0;        // files open now
};
NodeStats node_stats(Node node);

enum class FaultMode { instead, after };
struct Fault {
    std::uint32_t command_code;
    unsigned nth;  // 1 = the next command with this code
    std::uint32_t response_code;
    FaultMode mode;
};
void arm_fault(const Fault& fault);
void clear_faults();

struct Census {
    std::vector<std::uint32_t> transient;
    std::vector<std::uint32_t> loaded_sessions;
    std::vector<std::uint32_t> saved_sessions;
    bool empty() const { return transient.empty() && loaded_sessions.empty() && saved_sessions.empty(); }
};
// Inside the harness the daemon takes it between client commands; outside,
// with a kernel /dev/tpm0, it is taken over "device:/dev/tpm0".
Census census();

// The hostile TPM: responses to a command code damaged from a seed, the n-th
// damaged response (counting from 0) with seed + n. count 0: every response
// while armed; otherwise the next `count` responses.
enum class MutationKind { truncate, extend, flip, size_lie, garbage, any };
void arm_mutation(std::uint32_t command_code, std::uint64_t seed, MutationKind kind, unsigned count = 0);
void clear_mutations();
// The next successful TPM2_Create answer carries an outPrivate of exactly
// `size` bytes, re-encrypted and re-authenticated so that the client's
// stack accepts it (only for an unsalted, unbound session; see forge.hpp).
void forge_private_size(std::uint16_t size);
// What the daemon does to a response, here in-process: the same arguments
// give the same bytes. `applied` is never `any`.
struct MutatedResponse {
    std::vector<std::uint8_t> bytes;
    MutationKind applied;
};
MutatedResponse mutate_response(std::span<const std::uint8_t> response, std::uint32_t command_code, std::uint64_t seed,
                                MutationKind kind);
const char* mutation_name(MutationKind kind);  // as in the wire log
// Spread damage: from now on any answer of the TPM on tpmrm0 and tpm0,
// whatever its command, is damaged with a chance of `percent` in 100 (bits
// flipped anywhere, handle bytes included; truncated; a size that lies);
// the n-th answer since arming draws with seed + n. Logged as a mutation.
void arm_spread_damage(unsigned percent, std::uint64_t seed);
void clear_spread_damage();
// What the daemon does to the answer it draws for with `seed`, in-process.
std::optional<MutatedResponse> spread_damage_of(std::span<const std::uint8_t> response, std::uint32_t command_code,
                                                std::uint64_t seed, unsigned percent);

// Sent by the daemon itself, outside the wire logs:
// TPM2_DictionaryAttackLockReset with the lockout hierarchy's empty password.
// The warning table of the hardware profiles (README, "Hardware profiles"):
// list "Name:CODE:COUNT[,...]", e.g. "NV_Read:retry:2"; added to what the
// harness was started with. clear_warnings() disarms every one.
void arm_warnings(const std::string& text);
void clear_warnings();
void reset_lockout();
// Flushes every transient object, loaded and saved session; returns how many.
unsigned flush_all();

// Provisioned material, found through the TAVEK_TPM_* variables (set by the
// harness, and in the same way by other test stages).
std::vector<std::uint8_t> ek_certificate();                   // DER (TAVEK_TPM_EK_CERT)
std::vector<std::uint8_t> ek_nv_contents();                   // NV 0x01C0000A as stored (TAVEK_TPM_EK_NV)
std::string ek_public_pem();                                  // TAVEK_TPM_EK_PUB
std::array<std::array<std::uint8_t, 32>, 8> expected_pcrs();  // SHA-256 PCRs 0..7 (TAVEK_TPM_PCRS)

}  // namespace tavek::swtpm
