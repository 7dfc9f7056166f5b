// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <string>
#include <tss2/tss2_common.h>

namespace tavek {

// One line of English describing a TSS2 response code, without its layer.
// Every response code of the stack becomes a cause here, so this is also
// where a TSS layer's failure to obtain memory (ESAPI, SAPI, MU, the TCTI
// and its loader) joins the library's own: the process ends, with the
// same diagnostic as a failed malloc of ours.
std::string rc_text(TSS2_RC rc);

// Whether `rc` is the TPM's own answer (layer 0, or a resource manager
// passing the TPM's code on) rather than a code of the software stack.
bool is_tpm_layer(TSS2_RC rc) noexcept;

// Whether `rc` is a memory code of a TSS layer that runs in this process.
bool is_out_of_memory(TSS2_RC rc) noexcept;
// Ends the process as fatal("out of memory") does if is_out_of_memory(rc);
// otherwise does nothing.
void fatal_if_out_of_memory(TSS2_RC rc) noexcept;

// Structural rendering of a response code (format and fields), used only
// after the label "invalid NV index: ", e.g.
// "(TSS2 response code 0x000001cb: layer 0, format one, error 0x0b, parameter 1)".
std::string rc_structure(TSS2_RC rc);

}  // namespace tavek
