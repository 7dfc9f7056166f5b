// SPDX-License-Identifier: Apache-2.0
#pragma once
// A TCTI for the kernel's TPM character devices (/dev/tpmrm0, /dev/tpm0),
// written to the public TCTI interface so that the descriptor is
// close-on-exec from the moment it exists: a host that forks and execs on
// another thread while a call runs never hands the child our TPM.
//
// It speaks the kernel's protocol: one whole command per write, a poll for
// the answer with the timeout the caller gives (TSS2_TCTI_TIMEOUT_BLOCK
// waits for as long as it takes), the whole answer in one read. It sends
// nothing of its own at open. Cancel and locality are not implemented by
// the kernel and answer TSS2_TCTI_RC_NOT_IMPLEMENTED.
//
// Each failure gives the TSS code tpm2-tss's device TCTI gives for it, so
// callers see the same response-code texts as with that TCTI: an open that
// fails is TSS2_TCTI_RC_IO_ERROR, a command sent while an answer is still
// due (or the reverse) TSS2_TCTI_RC_BAD_SEQUENCE, an answer that does not
// come in time TSS2_TCTI_RC_TRY_AGAIN, an empty read
// TSS2_TCTI_RC_NO_CONNECTION, an answer shorter than a header or longer
// than the buffer TSS2_TCTI_RC_GENERAL_FAILURE.
#include <memory>
#include <tss2/tss2_tcti.h>

namespace tavek {

// Opens `node` read-write, close-on-exec and non-blocking. On success *out
// is the new context, to be released with close_device_tcti; on failure
// *out is null and nothing is left open, and `open_errno`, when given, is
// set to why open(2) failed (0 when it did not fail).
TSS2_RC open_device_tcti(const char* node, TSS2_TCTI_CONTEXT** out, int* open_errno = nullptr) noexcept;

// Finalizes a context from open_device_tcti (closing its descriptor) and
// releases it. Null is ignored.
void close_device_tcti(TSS2_TCTI_CONTEXT* tcti) noexcept;

struct CloseDeviceTcti {
    void operator()(TSS2_TCTI_CONTEXT* tcti) const noexcept { close_device_tcti(tcti); }
};
// The one owner of a context from open_device_tcti.
using DeviceTctiPtr = std::unique_ptr<TSS2_TCTI_CONTEXT, CloseDeviceTcti>;

}  // namespace tavek
