// SPDX-License-Identifier: Apache-2.0
#include "no_tpm.hpp"

#include <sys/stat.h>
#include <tss2/tss2_tctildr.h>

#include "backend/rc_text.hpp"
#include "support/tcti_loader.hpp"

namespace tavek::testing {

// Asks the loader for its error at run time, so the expected text follows the installed library.
// If the device does open, the text returned is no error message and the comparison fails.
std::string tpm_context_error() {
    TSS2_TCTI_CONTEXT* tcti = nullptr;
    TSS2_RC rc = initialize_tcti_loader("device:/dev/tpm0", &tcti);
    if (rc == TSS2_RC_SUCCESS) {
        Tss2_TctiLdr_Finalize(&tcti);
        return "<the raw device opened>";
    }
    return "TPM context: " + rc_text(rc);
}

void NoTpmTest::SetUp() {
    struct stat st = {};
    if (stat("/dev/tpmrm0", &st) == 0 || stat("/dev/tpm0", &st) == 0) {
        GTEST_SKIP() << "a TPM node is visible in /dev; these tests run through ctest, which hides it";
    }
    // Set only after the skip check, so a skipped test has no sink to take events from.
    sink_.emplace();
}

void NoTpmTest::expect_error_event(const std::string& text) { expect_one_error_event(events(), text); }

}  // namespace tavek::testing
