// SPDX-License-Identifier: Apache-2.0
// The NV buffer profile (the daemon's option --nv-buffer SIZE): the answer
// to TPM2_GetCapability for TPM_PT_NV_BUFFER_MAX (a value, the property
// missing, the query failing, or an answer under another capability), and
// NV reads larger than the buffer refused as a TPM does (TPM_RC_VALUE on the
// size).
#pragma once

#include <cstdint>
#include <memory>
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

class StageModule;
std::unique_ptr<StageModule> nv_buffer_module();

}  // namespace tavek::swtpm
