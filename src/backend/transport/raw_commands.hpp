// SPDX-License-Identifier: Apache-2.0
#pragma once
// The few TPM commands this project sends itself, outside ESAPI: listing
// the loaded handles, reading an object's public area, flushing a handle
// and resetting the dictionary-attack lockout. Each command is built, and
// its answer taken apart, with the TSS marshalling functions, so that the
// plug-in's tracker, the command-line host and the software-TPM harness
// send the same bytes and read them the same way.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <tss2/tss2_tpm2_types.h>

namespace tavek::raw {

// Every command and answer starts with tag, size and code.
inline constexpr std::size_t header_size = 10;

using GetCapabilityCommand = std::array<std::uint8_t, header_size + 12>;
using HandleCommand = std::array<std::uint8_t, header_size + 4>;
// One password session with an empty password.
using LockoutResetCommand = std::array<std::uint8_t, header_size + 4 + 4 + 9>;

// TPM2_GetCapability of `count` entries of `capability` from `property` on.
GetCapabilityCommand get_capability(TPM2_CAP capability, std::uint32_t property, std::uint32_t count) noexcept;
// TPM2_GetCapability of the handles of `first`'s type, as many as one
// answer may carry.
GetCapabilityCommand get_handles(TPM2_HANDLE first) noexcept;
// TPM2_ReadPublic of `object`.
HandleCommand read_public(TPM2_HANDLE object) noexcept;
// TPM2_FlushContext of `handle`.
HandleCommand flush_context(TPM2_HANDLE handle) noexcept;
// TPM2_DictionaryAttackLockReset on the lockout hierarchy, with its empty
// password.
LockoutResetCommand lockout_reset() noexcept;

// The response code of an answer whose header is whole and whose size
// field matches its length; none otherwise.
std::optional<TPM2_RC> answer_code(std::span<const std::uint8_t> answer) noexcept;

// The parameters of a successful answer to TPM2_GetCapability.
struct Capability {
    TPMI_YES_NO more = 0;
    TPMS_CAPABILITY_DATA data{};
    // The answer holds nothing after the data.
    bool whole = false;
};
// Unmarshals moreData and the capability data after the header; the TSS
// code of the first field that does not decode.
TSS2_RC unmarshal_capability(std::span<const std::uint8_t> answer, Capability& out) noexcept;

// The parameters of a successful answer to TPM2_ReadPublic.
struct PublicArea {
    TPM2B_PUBLIC area{};
    TPM2B_NAME name{};
    TPM2B_NAME qualified{};
};
// Unmarshals the public area and both names after the header; false if one
// does not decode or bytes are left over.
bool unmarshal_read_public(std::span<const std::uint8_t> answer, PublicArea& out) noexcept;

}  // namespace tavek::raw
