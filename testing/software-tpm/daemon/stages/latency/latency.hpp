// SPDX-License-Identifier: Apache-2.0
// A slow TPM: every command on the logged nodes takes at least a given
// time, fixed or by command name (the daemon's option --latency TIMES).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavek::swtpm {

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

class StageModule;
std::unique_ptr<StageModule> latency_module();

}  // namespace tavek::swtpm
