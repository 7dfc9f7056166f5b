// SPDX-License-Identifier: Apache-2.0
// The wire logs and node counters, as the daemon writes them.
#include <sstream>
#include <string>
#include <string_view>

#include "control_io.hpp"
#include "tavek_swtpm_client.hpp"

namespace tavek::swtpm {
namespace {

WireRecord parse_record(std::string_view line) {
    auto f = fields(line);
    WireRecord r;
    r.seq = number(get(f, "seq"), "seq");
    r.command_code = number32(get(f, "cc"), "cc");
    r.name = get(f, "name");
    r.command_size = number32(get(f, "size"), "size");
    for (const std::string& h : split(get(f, "handles"), ',')) {
        r.handles.push_back(number32(h, "handles"));
    }
    for (const std::string& s : split(get(f, "sessions"), ',')) {
        auto colon = s.find(':');
        if (colon == std::string::npos) {
            fail("wire log: bad session '" + s + "'");
        }
        r.sessions.push_back({number32(s.substr(0, colon), "session handle"),
                              static_cast<std::uint8_t>(number(s.substr(colon + 1), "session attributes"))});
    }
    if (auto v = optional32(f, "nv_size")) {
        r.nv_size = static_cast<std::uint16_t>(*v);
    }
    if (auto v = optional32(f, "nv_offset")) {
        r.nv_offset = static_cast<std::uint16_t>(*v);
    }
    r.flush_handle = optional32(f, "flushed");
    r.response_code = get(f, "rc") == "-" ? 0xffffffffu : number32(get(f, "rc"), "rc");
    r.response_size = number32(get(f, "rsize"), "rsize");
    r.response_handle = optional32(f, "rhandle");
    r.arrived_ns = number(get(f, "t_arrive"), "t_arrive");
    r.ready_ns = number(get(f, "t_ready"), "t_ready");
    r.fault = get(f, "fault") == "-" ? "" : get(f, "fault");
    r.tpm_response_code = optional32(f, "tpm_rc");
    r.tpm_response_handle = optional32(f, "tpm_rhandle");
    r.mutation = get(f, "mutation");
    r.profile = get(f, "profile");
    r.capability = optional32(f, "capability");
    r.property = optional32(f, "property");
    r.property_count = optional32(f, "count");
    if (!get(f, "space").empty()) {
        r.space = number(get(f, "space"), "space");
    }
    for (const std::string& s : split(get(f, "swaps"), ',')) {
        auto colon = s.find(':');
        if (colon == std::string::npos) {
            fail("wire log: bad swap '" + s + "'");
        }
        r.swaps.push_back({s.substr(0, colon), number32(s.substr(colon + 1), "swapped handle")});
    }
    if (!get(f, "retries").empty()) {
        r.retries = static_cast<unsigned>(number(get(f, "retries"), "retries"));
    }
    return r;
}

}  // namespace

std::vector<WireRecord> wire_log(Node node) {
    std::vector<WireRecord> records;
    std::istringstream in(read_text(ctl_path(std::string("log-") + node_name(node))));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) {
            records.push_back(parse_record(line));
        }
    }
    return records;
}

void clear_wire_log(Node node) { write_control(std::string("log-") + node_name(node), "clear\n"); }

void clear_wire_logs() {
    clear_wire_log(Node::tpmrm0);
    clear_wire_log(Node::tpm0);
}

NodeStats node_stats(Node node) {
    std::istringstream in(read_text(ctl_path("nodes")));
    std::string line;
    while (std::getline(in, line)) {
        auto f = fields(line);
        if (get(f, "node") != node_name(node)) {
            continue;
        }
        return {number(get(f, "opens"), "opens"),     number(get(f, "denied"), "denied"),
                number(get(f, "waiting"), "waiting"), number(get(f, "commands"), "commands"),
                number(get(f, "busy"), "busy"),       number(get(f, "open"), "open")};
    }
    fail(std::string("nodes: no line for ") + node_name(node));
}

}  // namespace tavek::swtpm
