// SPDX-License-Identifier: Apache-2.0
#pragma once
// What each TPM 2.0 command looks like from outside: its name, how many
// handles precede its authorization area, and whether a successful answer
// starts with a handle. The plug-in's tracker finds a command's sessions
// with it, and the software-TPM harness takes commands apart with it, so
// both read the same authorization area.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavek {

struct CommandInfo {
    std::uint32_t code;
    std::string_view name;
    std::uint8_t handles;  // handles in the command's handle area
    bool response_handle;  // a successful answer starts with one handle
};

// nullptr for a code that is not a TPM 2.0 command.
const CommandInfo* find_command(std::uint32_t code) noexcept;

// The command with this name ("NV_Read"), nullptr if there is none.
const CommandInfo* find_command_by_name(std::string_view name) noexcept;

// The command's name, or "0x...." for an unknown code.
std::string command_name(std::uint32_t code);

// None for a code that is not a TPM 2.0 command.
std::optional<unsigned> command_handle_count(std::uint32_t code) noexcept;

}  // namespace tavek
