// SPDX-License-Identifier: Apache-2.0
// Warnings: chosen commands answered with a warning or error code (RETRY,
// YIELDED, TESTING, NV_RATE, LOCKOUT, FAILURE, ...) a number of times or for
// good, without the TPM seeing them. Armed by the daemon's option --warn
// LIST and by the control file `warnings`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavek::swtpm {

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

class StageModule;
std::unique_ptr<StageModule> warning_module();

}  // namespace tavek::swtpm
