// SPDX-License-Identifier: Apache-2.0
#include "control_text.hpp"
#include "stages.hpp"
#include "tpm_commands.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace tavek::swtpm {
namespace {

// Joins the values with commas and no spaces, so the whole list stays one word of the log line. An
// empty list becomes "-", which keeps the field from having a blank value.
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

// on_answer fills this by position, so a field added or moved here must be added or moved there
// too. The pointers own nothing: they borrow from on_answer's locals and from the Exchange, and
// hold only while log_line runs.
struct LogFields {
    std::uint64_t seq{};
    const CommandView* command{};  // null if the header did not parse
    std::uint32_t command_code{};
    size_t command_size{};
    std::optional<ResponseView> response;
    size_t response_size{};
    std::uint64_t arrived{};
    std::uint64_t ready{};
    const Fault* fault{};
    std::optional<Mutation> mutation;
    std::optional<ResponseView> tpm_response;  // what the TPM said, if the client got something else
    const char* profile{};                     // the hardware profile that answered instead of the TPM, or null
};

// Builds the line from left to right. The fields up to sessions, and those from rc to fault,
// appear on every line, with "-" for what is unknown; the others are added only when they apply,
// so a reader should look them up by key and not by position.
std::string log_line(const LogFields& f) {
    std::string line = "seq=" + std::to_string(f.seq) + " cc=" + hex32(f.command_code) +
                       " name=" + command_name(f.command_code) + " size=" + std::to_string(f.command_size);
    std::vector<std::uint32_t> handles;
    std::string sessions = "-";
    if (f.command) {
        handles = f.command->handles;
        if (!f.command->sessions.empty()) {
            sessions.clear();
            for (const SessionEntry& s : f.command->sessions) {
                // Room for "0x", two digits and the terminator, five bytes in all; snprintf cuts
                // anything longer to fit.
                char attrs[8];
                std::snprintf(attrs, sizeof attrs, "0x%02x", s.attributes);
                sessions += (sessions.empty() ? "" : ",") + hex32(s.handle) + ":" + attrs;
            }
        }
    }
    line += " handles=" + hex_list(handles) + " sessions=" + sessions;
    // The offset is nested under the size: a command with an offset but no size logs neither.
    if (f.command && f.command->nv_size) {
        line += " nv_size=" + std::to_string(*f.command->nv_size);
        if (f.command->nv_offset) {
            line += " nv_offset=" + std::to_string(*f.command->nv_offset);
        }
    }
    if (f.command && f.command->flush_handle) {
        line += " flushed=" + hex32(*f.command->flush_handle);
    }
    // The count alone decides here, so whoever fills the view must set capability and property
    // along with it.
    if (f.command && f.command->property_count) {
        line += " capability=" + hex32(*f.command->capability) + " property=" + hex32(*f.command->property) +
                " count=" + std::to_string(*f.command->property_count);
    }
    // A response that does not parse gives "-" for rc and rhandle, while rsize still tells how
    // many bytes came.
    line += " rc=" + (f.response ? hex32(f.response->header.code) : std::string("-")) +
            " rsize=" + std::to_string(f.response_size) +
            " rhandle=" + optional_hex(f.response ? f.response->handle : std::nullopt) +
            " t_arrive=" + std::to_string(f.arrived) + " t_ready=" + std::to_string(f.ready);
    if (!f.fault) {
        line += " fault=-";
    } else {
        line += f.fault->mode == FaultMode::instead ? " fault=instead" : " fault=after";
    }
    if (f.mutation) {
        line += " mutation=" + std::string(mutation_name(*f.mutation));
    }
    if (f.profile) {
        line += " profile=" + std::string(f.profile);
    }
    // The earlier fields describe what the client got. When an "after" fault or a mutation is
    // logged, these add the code and handle of the TPM's own answer for comparison.
    if ((f.fault && f.fault->mode == FaultMode::after) || f.mutation) {
        line += " tpm_rc=" + (f.tpm_response ? hex32(f.tpm_response->header.code) : std::string("-")) +
                " tpm_rhandle=" + optional_hex(f.tpm_response ? f.tpm_response->handle : std::nullopt);
    }
    return line + "\n";
}

// The first stage: it numbers a command of a logged node as it arrives
// (faults and forged answers name that number), and is the last to see the
// answer, after the latency, when it writes the node's wire log line.
class WireLog final : public Stage {
public:
    // Later stages build on both values: the latency delay counts from arrived, and the fault
    // table and forge record use seq. The counter is raised first, so the first command is number
    // 1.
    void on_command(Exchange& x) override {
        x.arrived = monotonic_ns();
        x.seq = ++seq_;
    }

    void on_answer(Exchange& x) override {
        // Read before any parsing, so that the cost of making the line is not counted in t_ready.
        const std::uint64_t ready = monotonic_ns();
        // Parses the client's bytes, not to_tpm, so a query rewritten by a profile is logged as
        // the client sent it. The view must stay alive until log_line returns, since fields points
        // into it.
        auto view = parse_command(x.command);
        LogFields fields{x.seq,
                         view ? &*view : nullptr,
                         x.command_code,
                         x.command.size(),
                         parse_response(*x.response, x.command_code),
                         x.response->size(),
                         x.arrived,
                         ready,
                         x.fault ? &*x.fault : nullptr,
                         x.mutation,
                         x.tpm_view,
                         x.profile};
        x.node.log += log_line(fields);
        ++x.node.commands;
    }

private:
    std::uint64_t seq_ = 0;  // across all logged nodes
};

}  // namespace

std::unique_ptr<Stage> wire_log_stage() { return std::make_unique<WireLog>(); }

}  // namespace tavek::swtpm
