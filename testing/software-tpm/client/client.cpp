// SPDX-License-Identifier: Apache-2.0
#include "tavek_swtpm_client.hpp"

#include "mutate.hpp"

#include <tss2/tss2_sys.h>
#include <tss2/tss2_tctildr.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace tavek::swtpm {
namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("software-tpm client: " + what); }

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string ctl_path(const std::string& file) {
    if (!harness_available()) {
        fail(file + ": not inside the software-TPM harness (TAVEK_SWTPM_CTL unset)");
    }
    return env("TAVEK_SWTPM_CTL") + "/" + file;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fail("cannot read " + path + ": " + std::strerror(errno));
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        fail("cannot read " + path);
    }
    return text;
}

std::vector<std::uint8_t> read_bytes(const std::string& path) {
    std::string text = read_text(path);
    return {text.begin(), text.end()};
}

std::string material(const char* variable) {
    std::string path = env(variable);
    if (path.empty()) {
        fail(std::string(variable) + " is not set (material not provisioned?)");
    }
    return path;
}

// One command per write, as the control files expect.
void write_control(const std::string& file, const std::string& text) {
    std::string path = ctl_path(file);
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        fail("cannot open " + path + ": " + std::strerror(errno));
    }
    ssize_t n = ::write(fd, text.data(), text.size());
    int err = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(text.size())) {
        fail("'" + text.substr(0, text.find('\n')) + "' refused by " + path + ": " + std::strerror(err));
    }
}

std::map<std::string, std::string> fields(std::string_view line) {
    std::map<std::string, std::string> out;
    std::istringstream words{std::string(line)};
    std::string word;
    while (words >> word) {
        auto eq = word.find('=');
        if (eq != std::string::npos) {
            out[word.substr(0, eq)] = word.substr(eq + 1);
        }
    }
    return out;
}

std::uint64_t number(const std::string& text, const std::string& what) {
    if (text.empty() || text == "-") {
        fail("wire log: no value for " + what);
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0') {
        fail("wire log: bad number '" + text + "' for " + what);
    }
    return v;
}

std::uint32_t number32(const std::string& text, const std::string& what) {
    return static_cast<std::uint32_t>(number(text, what));
}

std::optional<std::uint32_t> optional32(const std::map<std::string, std::string>& f, const std::string& key) {
    auto it = f.find(key);
    if (it == f.end() || it->second == "-") {
        return std::nullopt;
    }
    return number32(it->second, key);
}

std::string get(const std::map<std::string, std::string>& f, const std::string& key) {
    auto it = f.find(key);
    return it == f.end() ? std::string() : it->second;
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    if (text.empty() || text == "-") {
        return parts;
    }
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep)) {
        parts.push_back(part);
    }
    return parts;
}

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
    return r;
}

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

Census parse_census(const std::string& text) {
    Census c;
    std::istringstream in(text);
    std::string kind, handle;
    while (in >> kind >> handle) {
        std::uint32_t h = number32(handle, "census handle");
        if (kind == "transient") {
            c.transient.push_back(h);
        } else if (kind == "loaded-session") {
            c.loaded_sessions.push_back(h);
        } else if (kind == "saved-session") {
            c.saved_sessions.push_back(h);
        } else {
            fail("census: unknown kind '" + kind + "'");
        }
    }
    return c;
}

// Census over a kernel TPM device, for test stages without the harness.
struct TctiDeleter {
    void operator()(TSS2_TCTI_CONTEXT* t) const { Tss2_TctiLdr_Finalize(&t); }
};
struct SysDeleter {
    void operator()(TSS2_SYS_CONTEXT* s) const {
        Tss2_Sys_Finalize(s);
        std::free(s);
    }
};

// A loaded policy session is listed with its own handle (0x03...) among the
// loaded sessions (0x02...).
bool same_kind(std::uint32_t type, std::uint32_t asked) {
    return type == asked || (asked == TPM2_HT_HMAC_SESSION << 24 && type == TPM2_HT_POLICY_SESSION << 24);
}

void list_handles(TSS2_SYS_CONTEXT* sys, std::uint32_t first, std::vector<std::uint32_t>& out) {
    const std::uint32_t type = first & 0xff000000u;
    std::uint32_t next = first;
    for (;;) {
        TPMI_YES_NO more = 0;
        TPMS_CAPABILITY_DATA data{};
        TSS2_RC rc = Tss2_Sys_GetCapability(sys, nullptr, TPM2_CAP_HANDLES, next,
                                            static_cast<UINT32>(TPM2_MAX_CAP_HANDLES), &more, &data, nullptr);
        if (rc != TSS2_RC_SUCCESS) {
            fail("TPM2_GetCapability(TPM_CAP_HANDLES) failed: " + hex(rc));
        }
        const TPML_HANDLE& list = data.data.handles;
        for (std::uint32_t i = 0; i < list.count; ++i) {
            if (!same_kind(list.handle[i] & 0xff000000u, type)) {
                return;
            }
            out.push_back(list.handle[i]);
        }
        if (!more || list.count == 0) {
            return;
        }
        next = list.handle[list.count - 1] + 1;
    }
}

Census kernel_census() {
    TSS2_TCTI_CONTEXT* raw_tcti = nullptr;
    TSS2_RC rc = Tss2_TctiLdr_Initialize("device:/dev/tpm0", &raw_tcti);
    if (rc != TSS2_RC_SUCCESS) {
        fail("census: cannot open device:/dev/tpm0: " + hex(rc));
    }
    std::unique_ptr<TSS2_TCTI_CONTEXT, TctiDeleter> tcti(raw_tcti);
    size_t size = Tss2_Sys_GetContextSize(0);
    auto* raw_sys = static_cast<TSS2_SYS_CONTEXT*>(std::calloc(1, size));
    if (!raw_sys) {
        fail("census: out of memory");
    }
    TSS2_ABI_VERSION abi = TSS2_ABI_VERSION_CURRENT;
    rc = Tss2_Sys_Initialize(raw_sys, size, tcti.get(), &abi);
    if (rc != TSS2_RC_SUCCESS) {
        std::free(raw_sys);
        fail("census: Tss2_Sys_Initialize failed: " + hex(rc));
    }
    std::unique_ptr<TSS2_SYS_CONTEXT, SysDeleter> sys(raw_sys);
    Census c;
    list_handles(sys.get(), TPM2_TRANSIENT_FIRST, c.transient);
    list_handles(sys.get(), TPM2_LOADED_SESSION_FIRST, c.loaded_sessions);
    list_handles(sys.get(), TPM2_ACTIVE_SESSION_FIRST, c.saved_sessions);
    return c;
}

}  // namespace

bool harness_available() {
    std::string dir = env("TAVEK_SWTPM_CTL");
    struct stat st = {};
    return !dir.empty() && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string layout() { return harness_available() ? env("TAVEK_SWTPM_LAYOUT") : ""; }

const char* node_name(Node node) { return node == Node::tpmrm0 ? "tpmrm0" : "tpm0"; }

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
        return {number(get(f, "opens"), "opens"), number(get(f, "denied"), "denied"),
                number(get(f, "waiting"), "waiting"), number(get(f, "commands"), "commands"),
                number(get(f, "busy"), "busy")};
    }
    fail(std::string("nodes: no line for ") + node_name(node));
}

void arm_fault(const Fault& fault) {
    write_control("faults", "arm " + hex(fault.command_code) + " " + std::to_string(fault.nth) + " " +
                                hex(fault.response_code) + " " +
                                (fault.mode == FaultMode::instead ? "instead" : "after") + "\n");
}

void clear_faults() { write_control("faults", "clear\n"); }

void forge_private_size(std::uint16_t size) { write_control("forge", "private-size " + std::to_string(size) + "\n"); }

void arm_mutation(std::uint32_t command_code, std::uint64_t seed, MutationKind kind, unsigned count) {
    write_control("mutate", "arm " + hex(command_code) + " " + std::to_string(seed) + " " + mutation_name(kind) + " " +
                                std::to_string(count) + "\n");
}

void clear_mutations() { write_control("mutate", "clear\n"); }

void arm_spread_damage(unsigned percent, std::uint64_t seed) {
    write_control("spread", "arm " + std::to_string(percent) + " " + std::to_string(seed) + "\n");
}

void clear_spread_damage() { write_control("spread", "clear\n"); }

std::optional<MutatedResponse> spread_damage_of(std::span<const std::uint8_t> response, std::uint32_t command_code,
                                                std::uint64_t seed, unsigned percent) {
    std::optional<Mutated> m = tavek::swtpm::spread_damage(response, command_code, seed, percent);
    if (!m) {
        return std::nullopt;
    }
    return MutatedResponse{std::move(m->bytes), static_cast<MutationKind>(m->applied)};
}

MutatedResponse mutate_response(std::span<const std::uint8_t> response, std::uint32_t command_code, std::uint64_t seed,
                                MutationKind kind) {
    Mutated m = tavek::swtpm::mutate_response(response, command_code, seed, static_cast<Mutation>(kind));
    return {std::move(m.bytes), static_cast<MutationKind>(m.applied)};
}

const char* mutation_name(MutationKind kind) { return tavek::swtpm::mutation_name(static_cast<Mutation>(kind)).data(); }

void reset_lockout() { write_control("actions", "da-reset\n"); }

void arm_warnings(const std::string& text) { write_control("warnings", text + "\n"); }
void clear_warnings() { write_control("warnings", "clear\n"); }

unsigned flush_all() {
    write_control("actions", "flush-all\n");
    auto f = fields(read_text(ctl_path("actions")));
    return static_cast<unsigned>(number(get(f, "flushed"), "flushed"));
}

Census census() {
    if (harness_available()) {
        return parse_census(read_text(ctl_path("census")));
    }
    if (::access("/dev/tpm0", F_OK) == 0) {
        return kernel_census();
    }
    fail("census: neither the software-TPM harness nor a kernel /dev/tpm0 is there");
}

std::vector<std::uint8_t> ek_certificate() { return read_bytes(material("TAVEK_TPM_EK_CERT")); }
std::vector<std::uint8_t> ek_nv_contents() { return read_bytes(material("TAVEK_TPM_EK_NV")); }
std::string ek_public_pem() { return read_text(material("TAVEK_TPM_EK_PUB")); }

std::array<std::array<std::uint8_t, 32>, 8> expected_pcrs() {
    std::array<std::array<std::uint8_t, 32>, 8> pcrs{};
    std::array<bool, 8> seen{};
    std::istringstream in(read_text(material("TAVEK_TPM_PCRS")));
    unsigned index = 0;
    std::string value;
    while (in >> index >> value) {
        if (index >= 8 || value.size() != 64) {
            fail("pcrs: bad line for PCR " + std::to_string(index));
        }
        for (size_t i = 0; i < 32; ++i) {
            pcrs[index][i] = static_cast<std::uint8_t>(number("0x" + value.substr(2 * i, 2), "pcr byte"));
        }
        seen[index] = true;
    }
    for (unsigned i = 0; i < 8; ++i) {
        if (!seen[i]) {
            fail("pcrs: no value for PCR " + std::to_string(i));
        }
    }
    return pcrs;
}

}  // namespace tavek::swtpm

// The client's kinds mirror the daemon's, one for one and in order.
static_assert(static_cast<int>(tavek::swtpm::MutationKind::truncate) ==
              static_cast<int>(tavek::swtpm::Mutation::truncate));
static_assert(static_cast<int>(tavek::swtpm::MutationKind::any) == static_cast<int>(tavek::swtpm::Mutation::any));
