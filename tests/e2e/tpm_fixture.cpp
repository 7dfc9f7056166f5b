#include "tpm_fixture.hpp"

#include <cstdlib>
#include <tss2/tss2_tpm2_types.h>
#include <fstream>
#include <iterator>

namespace tavek::testing {

void TpmTest::SetUp() {
    if (swtpm::harness_available()) {
        swtpm::clear_faults();
        swtpm::clear_mutations();
        swtpm::clear_wire_logs();
    }
}

void TpmTest::TearDown() {
    if (swtpm::harness_available()) {
        swtpm::clear_faults();
    }
    swtpm::Census left = swtpm::census();
    EXPECT_TRUE(left.transient.empty()) << left.transient.size() << " transient object(s) left on the TPM";
    EXPECT_TRUE(left.loaded_sessions.empty()) << left.loaded_sessions.size() << " loaded session(s) left";
    EXPECT_TRUE(left.saved_sessions.empty()) << left.saved_sessions.size() << " saved session(s) left";
    if (!left.empty() && swtpm::harness_available()) {
        swtpm::flush_all();  // so one failure does not cascade into every later test
    }
}

std::vector<swtpm::WireRecord> TpmTest::commands() {
    std::vector<swtpm::WireRecord> out;
    if (!swtpm::harness_available()) {
        return out;
    }
    for (auto& record : swtpm::wire_log(swtpm::Node::tpmrm0)) {
        // A fresh TPM may answer a command with TPM_RC_RETRY, and ESAPI then
        // sends it again: the retried record is the stack's, not the call's.
        if (record.name != "GetRandom" && record.response_code != TPM2_RC_RETRY) {
            out.push_back(std::move(record));
        }
    }
    return out;
}

std::vector<std::string> TpmTest::command_names() {
    std::vector<std::string> names;
    for (const auto& record : commands()) {
        names.push_back(record.name);
    }
    return names;
}

Bytes foreign_blob(const std::string& name) {
    const char* dir = std::getenv("TAVEK_FOREIGN_BLOBS");
    if (dir == nullptr) {
        return {};
    }
    std::ifstream in(std::filesystem::path(dir) / name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tavek::testing
