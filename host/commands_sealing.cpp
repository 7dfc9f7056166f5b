// SPDX-License-Identifier: Apache-2.0
#include <cstdio>

#include "commands.hpp"
#include "failure.hpp"
#include "files.hpp"

namespace tavek::host {
namespace {

// The plug-in's own limit; many TPMs (libtpms among them) stop at 128.
constexpr std::size_t max_secret_size = 256;

// The secret is read and measured before the TPM is involved, and BLOB is written only after
// sealing succeeded.
int seal(Invocation& call) {
    const auto secret = read_secret_file(call.operand(0));
    // 256 bytes pass and 257 exit here. A secret of 129 to 256 bytes goes on to the TPM, which may
    // still refuse it; that ends in the plug-in failure below.
    if (secret.size() > max_secret_size) {
        exit_with_failure("the secret is " + std::to_string(secret.size()) + " bytes, at most " +
                          std::to_string(max_secret_size) + " can be sealed (many TPMs take only 128)");
    }
    const auto blob = call.plugin().seal(secret);
    if (!blob) {
        plugin_call_failed("tavek_tpm_seal", "the TPM refused the secret or could not be used");
    }
    write_file(call.operand(1), *blob);
    // With '-' the blob is on standard output, so the summary is left out to keep it from mixing
    // with those bytes.
    if (!is_stdout(call.operand(1))) {
        std::printf("sealed %zu bytes into %s (%zu-byte blob)\n", secret.size(), call.operand(1).c_str(), blob->size());
    }
    return exit_ok;
}

int unseal(Invocation& call) {
    const auto blob = read_file(call.operand(0));
    const auto secret = call.plugin().unseal(blob);
    if (!secret) {
        plugin_call_failed("tavek_tpm_unseal",
                           "a truncated or foreign blob, one made on another TPM, or a TPM failure");
    }
    // What comes out is the plain secret, so it goes through the secret writer and not write_file
    // as the blob in seal does.
    write_secret_file(call.operand(1), *secret);
    if (!is_stdout(call.operand(1))) {
        std::printf("unsealed %zu bytes into %s\n", secret->size(), call.operand(1).c_str());
    }
    return exit_ok;
}

}  // namespace

// Both entries fix the operand count at two, which lets the handlers index operands 0 and 1
// without asking.
std::vector<Command> sealing_commands() {
    return {
        {"seal",
         "IN BLOB",
         2,
         2,
         "Seal the contents of IN (at most 256 bytes) to this TPM and write the sealed blob to BLOB.",
         "IN or BLOB may be '-' for standard input or output. Many TPMs seal at most\n"
         "128 bytes and refuse an empty secret.",
         {},
         seal},
        {"unseal",
         "BLOB OUT",
         2,
         2,
         "Unseal a sealed blob made on this TPM and write the secret to OUT.",
         "BLOB or OUT may be '-' for standard input or output. OUT is created with\n"
         "mode 0600 (only its owner may read it), and an existing OUT is narrowed to it.",
         {},
         unseal},
    };
}

}  // namespace tavek::host
