// SPDX-License-Identifier: Apache-2.0
// What the harness needs to know about each TPM 2.0 command to take its
// bytes apart: how many handles precede the authorization area of the
// command, and whether the response starts with a handle.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavek::swtpm {

struct CommandInfo {
    std::uint32_t code;
    std::string_view name;
    std::uint8_t handles;  // handles in the command's handle area
    bool response_handle;  // the response carries one handle
};

// nullptr for a code that is not a TPM 2.0 command.
const CommandInfo* find_command(std::uint32_t code);

// The command with this name ("NV_Read"), nullptr if there is none.
const CommandInfo* find_command_by_name(std::string_view name);

// The command's name, or "0x...." for an unknown code.
std::string command_name(std::uint32_t code);

}  // namespace tavek::swtpm
