// SPDX-License-Identifier: Apache-2.0
// Armed faults: "answer the n-th command with code CC with RC", instead of
// the TPM or after it; armed by the daemon's option and the control file
// `faults`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavek::swtpm {

enum class FaultMode { instead, after };

struct Fault {
    std::uint32_t command_code{};
    std::uint64_t nth{};
    std::uint32_t response_code{};
    FaultMode mode{};
    std::uint64_t seen = 0;  // matching commands since it was armed
};

class FaultTable {
public:
    // "arm CC NTH RC instead|after" or "clear".
    bool apply(std::string_view line, std::string& error);

    // Counts a command with this code towards every armed fault; returns the
    // fault that fires on it, if any (the earliest armed one). A fault fires
    // once and is then moved to the fired list.
    std::optional<Fault> on_command(std::uint32_t command_code, std::uint64_t seq);

    std::string text() const;

private:
    struct Fired {
        Fault fault;
        std::uint64_t seq{};
    };
    std::vector<Fault> armed_;
    std::vector<Fired> fired_;
};

// The note a fault that fired leaves in the exchange: the wire log gives it
// its own field, and the stages below it leave such a command to the fault.
inline constexpr const char* fault_note = "fault";

class Stage;
class StageModule;
// The stage alone, over a table of the caller's.
std::unique_ptr<Stage> fault_stage(FaultTable& faults);
std::unique_ptr<StageModule> fault_module();

}  // namespace tavek::swtpm
