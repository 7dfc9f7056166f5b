// SPDX-License-Identifier: Apache-2.0
#pragma once
// The fixture every end-to-end test uses: before each test the harness's
// faults are cleared and its wire logs emptied; after it, the TPM must hold
// no transient object and no session of the test's calls.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/tavek_swtpm_client.hpp"
#include "support/plugin_calls.hpp"

namespace tavek::testing {

// The node the plug-in opens in this run's layout: /dev/tpm0 when the
// layout has no working /dev/tpmrm0, else /dev/tpmrm0.
swtpm::Node plugin_node();

class TpmTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The wire log of the plug-in's node without the device TCTI's GetRandom probe
    // at open and without commands the TPM asked to be retried
    // (TPM_RC_RETRY, TPM_RC_YIELDED, TPM_RC_TESTING: ESAPI sends them
    // again); empty outside the harness.
    static std::vector<swtpm::WireRecord> commands();
    // Command names in order, e.g. {"StartAuthSession", "CreatePrimary", ...}.
    static std::vector<std::string> command_names();
};

// A blob made on another TPM (sealed.blob, signer.blob, ak.blob); empty if
// the foreign-blobs fixture did not run (the caller skips then).
Bytes foreign_blob(const std::string& name);

#define TAVEK_NEED_HARNESS()                                                     \
    do {                                                                         \
        if (!::tavek::swtpm::harness_available()) {                              \
            GTEST_SKIP() << "needs the software-TPM harness (wire log, faults)"; \
        }                                                                        \
    } while (0)

}  // namespace tavek::testing
