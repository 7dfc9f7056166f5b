// SPDX-License-Identifier: Apache-2.0
// Whole operations of the plug-in over a TPM that plays a transcript (the
// seeds are transcripts recorded from the software TPM, see
// record_transcripts.cpp), whose answers the fuzzer rewrites. Whatever the
// answers: no crash, no hang, every handle the TPM gave in an intact answer
// flushed before the call returns (unless the device itself failed, or the
// node was /dev/tpmrm0, whose close flushes for us), and a result of the
// documented shape whenever the call returns 0.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "operations.hpp"
#include "scripted_tpm.hpp"
#include "tavek_tpm_plugin.h"

using namespace tavek::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Input in = parse_input({data, size});
    const Operation& op = operations()[in.operation];
    ScriptedTpm& tpm = scripted_tpm();
    tpm = ScriptedTpm{};
    tpm.transcript = parse_transcript(in.transcript);
    restart_randomness();

    std::uint8_t* out = nullptr;
    std::size_t out_len = 0;
    const std::int32_t status = op.call(in.blob, &out, &out_len);
    if (std::getenv("TAVEK_FUZZ_VERBOSE") != nullptr) {
        std::fprintf(stderr, "%s: status %d, %zu bytes\n", op.name, status, out_len);
    }
    if (status != 0 && status != -1) {
        std::fprintf(stderr, "%s returned %d\n", op.name, status);
        std::abort();
    }
    if (status == 0 && out != nullptr) {
        if (!op.well_shaped({out, out_len})) {
            std::fprintf(stderr, "%s returned 0 with a result of the wrong shape (%zu bytes)\n", op.name, out_len);
            std::abort();
        }
        tavek_tpm_free(out, out_len);
    }
    if (!tpm.device_failed && !tpm.opened_tpmrm0 && !tpm.outstanding.empty()) {
        std::fprintf(stderr, "%s left handle 0x%08x unflushed\n", op.name, tpm.outstanding.front());
        std::abort();
    }
    return 0;
}
