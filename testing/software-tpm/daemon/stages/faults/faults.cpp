// SPDX-License-Identifier: Apache-2.0
#include "faults.hpp"

#include "control/control_text.hpp"

namespace tavek::swtpm {
namespace {

const char* mode_name(FaultMode m) { return m == FaultMode::instead ? "instead" : "after"; }

}  // namespace

bool FaultTable::apply(std::string_view line, std::string& error) {
    auto words = split_words(line);
    if (words.empty()) {
        return true;
    }
    if (words[0] == "clear" && words.size() == 1) {
        armed_.clear();
        fired_.clear();
        return true;
    }
    if (words[0] != "arm" || words.size() != 5) {
        error = "expected 'arm CC NTH RC instead|after' or 'clear'";
        return false;
    }
    auto cc = parse_number(words[1], "CC", 0, 0xffffffffu);
    auto nth = parse_number(words[2], "NTH", 1, UINT64_MAX);
    auto rc = parse_number(words[3], "RC", 0, 0xffffffffu);
    for (const auto* n : {&cc, &nth, &rc}) {
        if (!*n) {
            error = n->error();
            return false;
        }
    }
    FaultMode mode{};
    if (words[4] == "instead") {
        mode = FaultMode::instead;
    } else if (words[4] == "after") {
        mode = FaultMode::after;
    } else {
        error = "mode must be 'instead' or 'after'";
        return false;
    }
    armed_.push_back({static_cast<std::uint32_t>(*cc), *nth, static_cast<std::uint32_t>(*rc), mode});
    return true;
}

std::optional<Fault> FaultTable::on_command(std::uint32_t command_code, std::uint64_t seq) {
    std::optional<Fault> firing;
    for (auto it = armed_.begin(); it != armed_.end();) {
        if (it->command_code == command_code && ++it->seen == it->nth) {
            // A later fault due on the same command is spent as well: a
            // command gets one answer.
            if (!firing) {
                firing = *it;
            }
            fired_.push_back({*it, seq});
            it = armed_.erase(it);
        } else {
            ++it;
        }
    }
    return firing;
}

std::string FaultTable::text() const {
    std::string out;
    for (const Fault& f : armed_) {
        out += "armed cc=" + hex32(f.command_code) + " nth=" + std::to_string(f.nth) +
               " seen=" + std::to_string(f.seen) + " rc=" + hex32(f.response_code) + " mode=" + mode_name(f.mode) +
               "\n";
    }
    for (const Fired& f : fired_) {
        out += "fired cc=" + hex32(f.fault.command_code) + " rc=" + hex32(f.fault.response_code) +
               " mode=" + mode_name(f.fault.mode) + " seq=" + std::to_string(f.seq) + "\n";
    }
    return out;
}

}  // namespace tavek::swtpm
