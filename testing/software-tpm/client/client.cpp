// SPDX-License-Identifier: Apache-2.0
// The harness's controls: faults, mutations, damage, warnings, actions and
// the provisioned material.
#include "tavek_swtpm_client.hpp"

#include <sys/stat.h>

#include <optional>
#include <span>
#include <sstream>
#include <string>

#include "control_io.hpp"
#include "mutate.hpp"

namespace tavek::swtpm {

// Drives the test harness through small text commands: each arm, clear or action function formats
// one line and hands it to write_control, which sends it to a named control file. What is armed is
// kept on the harness side and nothing is cached here. Two functions instead pass a response's
// bytes to the mutation code of mutate.hpp and return the damaged copy. The remaining ones read
// provisioned material from files named by environment variables and throw when a variable is
// unset.
bool harness_available() {
    std::string dir = env("TAVEK_SWTPM_CTL");
    struct stat st = {};
    return !dir.empty() && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Outside the harness this is empty even if the variable happens to be set.
std::string layout() { return harness_available() ? env("TAVEK_SWTPM_LAYOUT") : ""; }

const char* node_name(Node node) { return node == Node::tpmrm0 ? "tpmrm0" : "tpm0"; }

// Codes go out as padded hex and the count in decimal: command 0x157, nth 2, response 0x922 and
// mode instead give "arm 0x00000157 2 0x00000922 instead".
void arm_fault(const Fault& fault) {
    write_control("faults", "arm " + hex(fault.command_code) + " " + std::to_string(fault.nth) + " " +
                                hex(fault.response_code) + " " +
                                (fault.mode == FaultMode::instead ? "instead" : "after") + "\n");
}

void clear_faults() { write_control("faults", "clear\n"); }

void forge_private_size(std::uint16_t size) { write_control("forge", "private-size " + std::to_string(size) + "\n"); }

void arm_mutation(std::uint32_t command_code, std::uint64_t seed, MutationKind kind, unsigned count) {
    write_control("mutate", "arm " + hex(command_code) + " " + std::to_string(seed) + " " + mutation_name(kind) + " " +
                                std::to_string(count) + "\n");
}

void clear_mutations() { write_control("mutate", "clear\n"); }

void arm_spread_damage(unsigned percent, std::uint64_t seed) {
    write_control("spread", "arm " + std::to_string(percent) + " " + std::to_string(seed) + "\n");
}

void clear_spread_damage() { write_control("spread", "clear\n"); }

std::optional<MutatedResponse> spread_damage_of(std::span<const std::uint8_t> response, std::uint32_t command_code,
                                                std::uint64_t seed, unsigned percent) {
    std::optional<Mutated> m = tavek::swtpm::spread_damage(response, command_code, seed, percent);
    // No value means this response is left undamaged, which is not an error.
    if (!m) {
        return std::nullopt;
    }
    return MutatedResponse{std::move(m->bytes), static_cast<MutationKind>(m->applied)};
}

MutatedResponse mutate_response(std::span<const std::uint8_t> response, std::uint32_t command_code, std::uint64_t seed,
                                MutationKind kind) {
    // Both overloads share this namespace, so the cast to Mutation is what selects the one from
    // mutate.hpp.
    Mutated m = tavek::swtpm::mutate_response(response, command_code, seed, static_cast<Mutation>(kind));
    // Reports the kind that was applied, which need not be the kind asked for.
    return {std::move(m.bytes), static_cast<MutationKind>(m.applied)};
}

const char* mutation_name(MutationKind kind) { return tavek::swtpm::mutation_name(static_cast<Mutation>(kind)).data(); }

void reset_lockout() { write_control("actions", "da-reset\n"); }

void arm_warnings(const std::string& text) { write_control("warnings", text + "\n"); }
void clear_warnings() { write_control("warnings", "clear\n"); }

// The reply is read back from the same control file, so the write must come first. A reply
// "flushed=3" returns 3; one without that key throws in number().
unsigned flush_all() {
    write_control("actions", "flush-all\n");
    auto f = fields(read_text(ctl_path("actions")));
    return static_cast<unsigned>(number(get(f, "flushed"), "flushed"));
}

std::vector<std::uint8_t> ek_certificate() { return read_bytes(material("TAVEK_TPM_EK_CERT")); }
std::vector<std::uint8_t> ek_nv_contents() { return read_bytes(material("TAVEK_TPM_EK_NV")); }
std::string ek_public_pem() { return read_text(material("TAVEK_TPM_EK_PUB")); }

std::array<std::array<std::uint8_t, 32>, 8> expected_pcrs() {
    std::array<std::array<std::uint8_t, 32>, 8> pcrs{};
    std::array<bool, 8> seen{};
    std::istringstream in(read_text(material("TAVEK_TPM_PCRS")));
    unsigned index = 0;
    std::string value;
    while (in >> index >> value) {
        // Checked before `index` is used on the arrays; 64 hex digits make the 32 bytes of a
        // SHA-256 value.
        if (index >= 8 || value.size() != 64) {
            fail("pcrs: bad line for PCR " + std::to_string(index));
        }
        for (size_t i = 0; i < 32; ++i) {
            // number() detects the base from the prefix, so "0x" is needed: for "a1b2...", i = 1
            // takes "b2" and stores 178, while a bare "10" would be read as ten.
            pcrs[index][i] = static_cast<std::uint8_t>(number("0x" + value.substr(2 * i, 2), "pcr byte"));
        }
        seen[index] = true;
    }
    // Without this check a PCR absent from the file would pass as an expected value of all zeros.
    for (unsigned i = 0; i < 8; ++i) {
        if (!seen[i]) {
            fail("pcrs: no value for PCR " + std::to_string(i));
        }
    }
    return pcrs;
}

}  // namespace tavek::swtpm

// The client's kinds mirror the daemon's, one for one and in order.
static_assert(static_cast<int>(tavek::swtpm::MutationKind::truncate) ==
              static_cast<int>(tavek::swtpm::Mutation::truncate));
// Only truncate and any are compared; the casts above rely on the other kinds matching too, so
// change both enums together.
static_assert(static_cast<int>(tavek::swtpm::MutationKind::any) == static_cast<int>(tavek::swtpm::Mutation::any));
