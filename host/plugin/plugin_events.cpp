// SPDX-License-Identifier: Apache-2.0
#include "plugin_events.hpp"

#include <regex>
#include <utility>

namespace tavek::host {
namespace {

// Keeps the event lines of one plug-in call at a time and picks text out of them.
// keep_plugin_events replaces the whole vector, so a call without events leaves it empty, and a
// reference from last_plugin_events then shows the newer call's lines.
std::vector<std::string> events_of_last_call;

}  // namespace

bool is_plugin_event(const std::string& line) {
    static const std::regex format("^(ERROR|WARN|INFO|DEBUG|TRACE) tavek_tpm_plugin(::[A-Za-z_:]+)?: .*");
    return std::regex_match(line, format);
}

std::string event_message(const std::string& line) {
    // The search needs a colon followed by a space, so "::" in a target is passed over: "ERROR
    // tavek_tpm_plugin::seal: no TPM" gives "no TPM".
    const auto space = line.find(' ');
    const auto colon = space == std::string::npos ? space : line.find(": ", space);
    return colon == std::string::npos ? line : line.substr(colon + 2);
}

const std::vector<std::string>& last_plugin_events() { return events_of_last_call; }

void keep_plugin_events(std::vector<std::string> events) { events_of_last_call = std::move(events); }

std::string last_plugin_reason() {
    for (const auto& line : events_of_last_call) {
        if (line.starts_with("ERROR ")) {
            return line;
        }
    }
    return events_of_last_call.empty() ? std::string() : events_of_last_call.front();
}

}  // namespace tavek::host
