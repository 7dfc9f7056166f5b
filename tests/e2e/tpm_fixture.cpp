// SPDX-License-Identifier: Apache-2.0
#include "tpm_fixture.hpp"

#include <tss2/tss2_tpm2_types.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "e2e_checks.hpp"

namespace tavek::testing {

swtpm::Node plugin_node() {
    const std::string layout = swtpm::layout();
    return layout == "tpm0" || layout == "tpmrm0-dangling" ? swtpm::Node::tpm0 : swtpm::Node::tpmrm0;
}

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
        const swtpm::Node node = plugin_node();
        const auto left = handles_never_flushed(swtpm::wire_log(node), node == swtpm::Node::tpmrm0);
        EXPECT_TRUE(left.empty()) << left.size() << " handle(s) the TPM gave out were never flushed by a call";
    }
    if (!expect_tpm_empty() && swtpm::harness_available()) {
        swtpm::flush_all();  // so one failure does not cascade into every later test
    }
}

std::vector<swtpm::WireRecord> TpmTest::commands() {
    std::vector<swtpm::WireRecord> out;
    if (!swtpm::harness_available()) {
        return out;
    }
    for (auto& record : swtpm::wire_log(plugin_node())) {
        // ESAPI sends a command again when the TPM answers it with one of
        // these warnings (a fresh TPM answers its first TPM2_Create with
        // TPM_RC_RETRY): the first record is the stack's, the repeat is the
        // call's. An injected fault is kept, whatever its code.
        const std::uint32_t rc = record.response_code;
        if (record.fault.empty() && (rc == TPM2_RC_RETRY || rc == TPM2_RC_YIELDED || rc == TPM2_RC_TESTING)) {
            continue;
        }
        out.push_back(std::move(record));
    }
    return out;
}

std::vector<std::string> TpmTest::command_names() { return names_of(commands()); }

Bytes foreign_blob(const std::string& name) {
    const char* dir = std::getenv("TAVEK_FOREIGN_BLOBS");
    if (dir == nullptr) {
        return {};
    }
    std::ifstream in(std::filesystem::path(dir) / name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tavek::testing
