// SPDX-License-Identifier: Apache-2.0
// Records the seed corpus of fuzz_operations: every operation run once
// against a real TPM (the software-TPM harness's /dev/tpm0 layout), its
// commands carried by tpm2-tss's device TCTI and every answer kept, with
// the same fixed randomness the fuzzer uses. Usage, from the source tree:
//   build/testing/software-tpm/run --layout tpm0 -- build-fuzz/fuzz/fuzz_record_transcripts fuzz/corpus/fuzz_operations
#include <tss2/tss2_tctildr.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "operations.hpp"
#include "scripted_tpm.hpp"
#include "tavek_tpm_plugin.h"

using namespace tavek::fuzz;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    std::map<std::string, std::vector<std::uint8_t>> results;
    int status = 0;
    for (std::size_t i = 0; i < operations().size(); ++i) {
        const Operation& op = operations()[i];
        ScriptedTpm& tpm = scripted_tpm();
        tpm = ScriptedTpm{};
        tpm.open_forward = [](const char* node) -> TSS2_TCTI_CONTEXT* {
            TSS2_TCTI_CONTEXT* tcti = nullptr;
            const std::string config = std::string("device:") + node;
            return Tss2_TctiLdr_Initialize(config.c_str(), &tcti) == TSS2_RC_SUCCESS ? tcti : nullptr;
        };
        tpm.close_forward = [](TSS2_TCTI_CONTEXT* tcti) { Tss2_TctiLdr_Finalize(&tcti); };
        const std::vector<std::uint8_t> blob =
            op.blob_from != nullptr ? results[op.blob_from] : std::vector<std::uint8_t>{};
        restart_randomness();
        std::uint8_t* out = nullptr;
        std::size_t out_len = 0;
        if (op.call(blob, &out, &out_len) != 0) {
            std::fprintf(stderr, "%s failed\n", op.name);
            status = 1;
            continue;
        }
        if (out != nullptr) {
            results[op.name].assign(out, out + out_len);
            tavek_tpm_free(out, out_len);
        }
        std::vector<std::uint8_t> input = make_input(static_cast<std::uint8_t>(i), blob);
        append_transcript(tpm.transcript, input);
        std::ofstream(std::string(argv[1]) + "/" + op.name, std::ios::binary)
            .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
        std::printf("%s: %zu answers\n", op.name, tpm.transcript.size());
    }
    return status;
}
