// SPDX-License-Identifier: Apache-2.0
#include "wire_log.hpp"

#include "control/control_text.hpp"
#include "path/stage_module.hpp"
#include "stages/faults/faults.hpp"
#include "tpm_commands.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace tavek::swtpm {
namespace {

std::string hex_list(const std::vector<std::uint32_t>& values) {
    if (values.empty()) {
        return "-";
    }
    std::string out;
    for (std::uint32_t v : values) {
        out += (out.empty() ? "" : ",") + hex32(v);
    }
    return out;
}

std::string optional_hex(const std::optional<std::uint32_t>& v) { return v ? hex32(*v) : "-"; }

std::string log_line(const Exchange& x, std::uint64_t ready) {
    const CommandView& command = *x.view;  // the path takes no command whose header does not parse
    std::string line = "seq=" + std::to_string(x.seq) + " cc=" + hex32(x.command_code) +
                       " name=" + command_name(x.command_code) + " size=" + std::to_string(x.command.size());
    std::string sessions = "-";
    if (!command.sessions.empty()) {
        sessions.clear();
        for (const SessionEntry& s : command.sessions) {
            char attrs[8];
            std::snprintf(attrs, sizeof attrs, "0x%02x", s.attributes);
            sessions += (sessions.empty() ? "" : ",") + hex32(s.handle) + ":" + attrs;
        }
    }
    line += " handles=" + hex_list(command.handles) + " sessions=" + sessions;
    if (command.nv_size) {
        line += " nv_size=" + std::to_string(*command.nv_size);
        if (command.nv_offset) {
            line += " nv_offset=" + std::to_string(*command.nv_offset);
        }
    }
    if (command.flush_handle) {
        line += " flushed=" + hex32(*command.flush_handle);
    }
    if (command.property_count) {
        line += " capability=" + hex32(*command.capability) + " property=" + hex32(*command.property) +
                " count=" + std::to_string(*command.property_count);
    }
    const std::vector<std::uint8_t>& answer = *x.response();
    const std::optional<ResponseView> response = parse_response(answer, x.command_code);
    line += " rc=" + (response ? hex32(response->header.code) : std::string("-")) +
            " rsize=" + std::to_string(answer.size()) +
            " rhandle=" + optional_hex(response ? response->handle : std::nullopt) +
            " t_arrive=" + std::to_string(x.arrived) + " t_ready=" + std::to_string(ready);
    // Every line has a fault field, "-" when no fault fired; the other
    // stages' notes follow in the order they were left.
    const Note* fault = x.noted(fault_note);
    line += " " + (fault ? fault->field : std::string("fault=-"));
    bool shows_tpm_answer = fault && fault->shows_tpm_answer;
    for (const Note& n : x.notes()) {
        if (&n != fault) {
            line += " " + n.field;
            shows_tpm_answer = shows_tpm_answer || n.shows_tpm_answer;
        }
    }
    if (shows_tpm_answer) {
        const std::optional<ResponseView>& tpm = x.tpm_view();
        line += " tpm_rc=" + (tpm ? hex32(tpm->header.code) : std::string("-")) +
                " tpm_rhandle=" + optional_hex(tpm ? tpm->handle : std::nullopt);
    }
    return line + "\n";
}

// It sees the answer last when it is first in the path (after the latency),
// and then writes the node's wire log line.
class WireLog final : public Stage {
public:
    void on_answer(Exchange& x) override {
        x.node.log += log_line(x, monotonic_ns());
        ++x.node.commands;
    }
};

// log-tpmrm0, log-tpm0: the node's wire log.
class LogFile final : public ControlFile {
public:
    explicit LogFile(NodeRecord& node) : ControlFile("log-" + node.name, 0666, Access::by_mode), node_(node) {}

    std::expected<std::string, int> text() override { return node_.log; }
    std::optional<Refusal> apply(std::string_view /*text*/) override {
        node_.log.clear();
        return std::nullopt;
    }
    void truncated() override { node_.log.clear(); }

private:
    NodeRecord& node_;
};

class WireLogModule final : public StageModule {
public:
    void add_files(ControlRegistry& files, const HarnessParts& parts) override {
        for (NodeRecord* node : parts.nodes) {
            files.add(std::make_unique<LogFile>(*node));
        }
    }
    std::unique_ptr<Stage> make_stage(const HarnessParts& /*parts*/,
                                      std::vector<std::unique_ptr<Stage>>& /*after*/) override {
        return std::make_unique<WireLog>();
    }
};

}  // namespace

std::unique_ptr<StageModule> wire_log_module() { return std::make_unique<WireLogModule>(); }

}  // namespace tavek::swtpm
