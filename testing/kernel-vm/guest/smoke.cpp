// SPDX-License-Identifier: Apache-2.0
// One of each operation in turn, with a census of the TPM after each: the
// plug-in works on the kernel's resource manager at all, and the guest's
// TPM is provisioned as the tests expect (EK certificate, PCR values).
#include <cstdio>
#include <exception>
#include <random>
#include <string>

#include "operations.hpp"
#include "tavek_tpm_plugin.h"

int main() try {
    bool ok = true;
    const auto report = [&ok](const std::string& what, const std::string& problem) {
        std::printf("%s %s%s%s\n", problem.empty() ? "ok  " : "FAIL", what.c_str(), problem.empty() ? "" : ": ",
                    problem.c_str());
        ok = ok && problem.empty();
    };
    const auto census_after = [&report](const std::string& what) {
        const tavek::vm::Census left = tavek::vm::census();
        report("census after " + what, left.empty() ? "" : "the TPM still holds\n" + left.text());
    };

    report("tpm available", tavek_tpm_available() == 1 ? "" : "the probe found no TPM");
    census_after("the probe");

    const tavek::vm::Shared shared = tavek::vm::make_shared();
    report("provisioned PCR values known", shared.pcrs ? "" : "TAVEK_TPM_PCRS is not set");
    report("provisioned EK certificate known",
           shared.ek_certificate ? "" : "TAVEK_TPM_EK_NV/TAVEK_TPM_EK_CERT not set");
    census_after("making the shared blobs");

    tavek::vm::Worker w{shared, std::mt19937(7)};
    for (const auto& op : tavek::vm::operations()) {
        report(op.name, op.run(w));
        census_after(op.name);
    }
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
} catch (const std::exception& e) {
    std::fprintf(stderr, "tavek-vm-smoke: %s\n", e.what());
    return 1;
}
