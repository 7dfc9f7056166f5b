// SPDX-License-Identifier: Apache-2.0
#include <cstdio>

#include "commands.hpp"
#include "failure.hpp"
#include "formats/blob_kind.hpp"
#include "outputs/files.hpp"

namespace tavek::host {
namespace {

int seal(Invocation& call) {
    // Created before the secret is read and before the TPM is used, so an output the constructor
    // rejects stops the command early. Nothing is committed until the blob exists.
    PendingOutput out(call.operand(1), Output::key_blob, call.flag("--force"));
    const auto secret = read_secret_file(call.operand(0));
    if (secret.empty()) {
        // The TPM refuses an empty secret only after several commands.
        exit_with_usage_error("'" + call.operand(0) + "' is empty: there is no secret to seal");
    }
    const auto blob = call.plugin().seal(secret);
    if (!blob) {
        plugin_call_failed("tavek_tpm_seal", "the TPM refused the secret or could not be used");
    }
    // Reached only with a complete blob: the empty-input and failed-seal cases have both left the
    // function by now.
    out.commit(*blob);
    // With '-' the blob itself is on standard output, and a status line there would end up among
    // its bytes.
    if (!is_stdout(call.operand(1))) {
        std::printf("sealed %zu bytes into %s (%zu-byte blob)\n", secret.size(), call.operand(1).c_str(), blob->size());
    }
    return exit_ok;
}

// The reverse of seal, with the output marked as a secret and no --force to pass on. The status
// line gives only the length of the secret, not its contents.
int unseal(Invocation& call) {
    PendingOutput out(call.operand(1), Output::secret);
    // Only the sealed kind is listed as acceptable, so signer and attestation key blobs are not
    // among the inputs this command asks for.
    const auto blob = read_blob(call.operand(0), "unseal", {BlobKind::Sealed});
    const auto secret = call.plugin().unseal(blob);
    if (!secret) {
        plugin_call_failed("tavek_tpm_unseal",
                           "a truncated or foreign blob, one made on another TPM, or a TPM failure");
    }
    out.commit(*secret);
    if (!is_stdout(call.operand(1))) {
        std::printf("unsealed %zu bytes into %s\n", secret->size(), call.operand(1).c_str());
    }
    return exit_ok;
}

}  // namespace

std::vector<Command> sealing_commands() {
    return {
        {"seal",
         "IN BLOB",
         2,
         2,
         "Seal the contents of IN (at most 256 bytes) to this TPM and write the sealed blob to BLOB.",
         "IN or BLOB may be '-' for standard input or output. An empty IN is a usage\n"
         "error (TPMs refuse an empty secret), and many TPMs seal at most 128 bytes.\n"
         "BLOB is created with mode 0600; an existing BLOB is kept unless --force is\n"
         "given.",
         {{"--force", "", "replace an existing BLOB"}},
         seal},
        {"unseal",
         "BLOB OUT",
         2,
         2,
         "Unseal a sealed blob made on this TPM and write the secret to OUT.",
         "BLOB or OUT may be '-' for standard input or output. OUT is written as a new\n"
         "file with mode 0600 (only its owner may read it), which replaces an existing\n"
         "OUT of this user only once it is complete.",
         {},
         unseal},
    };
}

}  // namespace tavek::host
