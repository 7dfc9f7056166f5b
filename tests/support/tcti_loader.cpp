// SPDX-License-Identifier: Apache-2.0
#include "support/tcti_loader.hpp"

#include <cstdlib>
#include <tss2/tss2_tctildr.h>

namespace tavek::testing {

TSS2_RC initialize_tcti_loader(const char* config, TSS2_TCTI_CONTEXT** out) noexcept {
    if (out == nullptr) {
        return TSS2_TCTI_RC_BAD_REFERENCE;
    }
    TSS2_TCTI_CONTEXT* context = nullptr;
    const TSS2_RC rc = Tss2_TctiLdr_Initialize(config, &context);
    if (rc != TSS2_RC_SUCCESS && context != nullptr) {
        // tpm2-tss 4.0 and 4.1 hand back a failed initialisation's loader
        // context: allocated, but never filled in, because loading the child
        // TCTI (the device node) failed first. tpm2-tss 3.x and later 4.x
        // leave the pointer null, so nothing below runs there.
        //
        // The loader's own release comes first, in case a version leaves a
        // context it recognises. It recognises a context by a magic number
        // that only a finished initialisation writes, so for the unfilled
        // one it returns at once and leaves the pointer as it was. That
        // context holds no child TCTI and no library handle, only its own
        // block from the loader's calloc, so free() is all that releases it.
        Tss2_TctiLdr_Finalize(&context);
        std::free(context);
        context = nullptr;
    }
    *out = context;
    return rc;
}

}  // namespace tavek::testing
