// SPDX-License-Identifier: Apache-2.0
// Hardware profiles: the ways real TPMs differ from swtpm that the harness
// can put in front of it. Each is set when the daemon starts; the warning
// table can also be armed later through its control file.
//
// - NV buffer: the answer to TPM2_GetCapability for TPM_PT_NV_BUFFER_MAX
//   (a value, the property missing, the query failing, or an answer under
//   another capability), and NV reads
//   larger than the buffer refused as a TPM does (TPM_RC_VALUE on the size).
// - Latency: a delay per command, fixed or by command name.
// - Warnings: chosen commands answered with a warning or error code (RETRY,
//   YIELDED, TESTING, NV_RATE, LOCKOUT, FAILURE, ...) a number of times or
//   for good, without the TPM seeing them.
//
// All of this is pure byte and text work, apart from FUSE, so that it can be
// unit-tested in-process.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavek::swtpm {

inline constexpr std::uint32_t property_nv_buffer_max = 0x12C;  // TPM_PT_NV_BUFFER_MAX
inline constexpr std::uint32_t property_permanent = 0x200;      // TPM_PT_PERMANENT
// TPM_PT_PERMANENT as the TPM without the NV buffer property reports it:
// disableClear set, an EPS installed by the manufacturer. swtpm's own value
// (tpmGeneratedEPS, 0x400) is 1024, which would hide a reader that takes
// the answer for a buffer size without looking at its tag; this one does not.
inline constexpr std::uint32_t old_tpm_permanent = 0x100;
// What a TPM answers to a read larger than its NV buffer: TPM_RC_VALUE on
// parameter 1 (size) of TPM2_NV_Read.
inline constexpr std::uint32_t nv_read_too_large = 0x1C4;
// What a TPM that cannot answer the query says: TPM_RC_VALUE on parameter 2
// (property) of TPM2_GetCapability.
inline constexpr std::uint32_t capability_refused = 0x2C4;
// The answer under a wrong capability: TPM_CAP_HANDLES, each property entry
// given as two handles (property, value), and the NV buffer's value this,
// so that a reader that does not look at the capability sees a 512-byte
// buffer where the union's property list would hold it.
inline constexpr std::uint32_t wrong_capability_value = 512;

struct NvBufferProfile {
    enum class Answer { tpm, value, missing, query_fails, wrong_capability };
    Answer answer = Answer::tpm;
    std::uint32_t value = 0;                  // for Answer::value
    std::optional<std::uint32_t> read_limit;  // NV reads above it are refused

    // "N" (answer N, refuse reads above N), "zero" (answer 0, reads as the
    // TPM takes them), "missing", "query-fails", "wrong-capability".
    bool parse(std::string_view text, std::string& error);
    bool active() const { return answer != Answer::tpm || read_limit.has_value(); }

    // The response the profile gives instead of the TPM, if it refuses the
    // command itself.
    std::optional<std::vector<std::uint8_t>> refuse(std::span<const std::uint8_t> command) const;
    // The command as the TPM should get it (a query for a missing property
    // asks for the next one, as an old TPM answers it).
    std::vector<std::uint8_t> rewrite_command(std::span<const std::uint8_t> command) const;
    // The TPM's response as the client should get it.
    void rewrite_response(std::span<const std::uint8_t> command, std::vector<std::uint8_t>& response) const;
};

// A discrete TPM on SPI or LPC, as field logs show them: tens of
// milliseconds a command, about 250 ms for a primary key, key creation and
// signing slower than the rest.
inline constexpr std::string_view discrete_latency = "20,CreatePrimary=250,Create=150,Sign=60,Quote=60";

class LatencyProfile {
public:
    // "MS" (every command), or a comma list of "MS" (the default) and
    // "Name=MS" entries (command names as in the wire log, e.g.
    // "CreatePrimary=250"); "discrete" for discrete_latency; "0" or empty:
    // none.
    bool parse(std::string_view text, std::string& error);
    std::uint32_t delay_ms(std::uint32_t command_code) const;
    bool active() const { return default_ms_ != 0 || !by_command_.empty(); }

private:
    std::uint32_t default_ms_ = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> by_command_;  // code, ms
};

struct Warning {
    std::optional<std::uint32_t> command_code;  // nullopt: every command
    std::uint32_t response_code{};
    std::uint64_t count{};  // 0: for good
    std::uint64_t answered = 0;
};

class WarningTable {
public:
    // A comma list of "Name:CODE:COUNT" ("NV_Read:retry:2", "*:failure:0"):
    // Name a command name, a code (0x14e) or "*"; CODE retry, yielded,
    // testing, nv_rate, lockout, failure or a number; COUNT how many
    // commands get it, 0 for every one from now on. "clear" disarms all.
    bool apply(std::string_view text, std::string& error);

    // The code to answer this command with instead of the TPM, if any (the
    // earliest armed warning for it).
    std::optional<std::uint32_t> on_command(std::uint32_t command_code);

    std::string text() const;

private:
    std::vector<Warning> armed_;
};

// The code named in a warning list: a name from the list above or a number.
std::optional<std::uint32_t> parse_response_code(std::string_view word);
// A command code from its wire-log name or as a number.
std::optional<std::uint32_t> parse_command_code(std::string_view word);

}  // namespace tavek::swtpm
